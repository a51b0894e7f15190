// What the capture controller needs of a running source to stop it. Called on the main thread.
//
// The source contract, for every source (built-in Wi-Fi, devices, sensors, a replayed file):
//   1. On its own thread, once it delivers: AppDelegate::createCaptureWithDataLinkType(linkType).
//   2. For each frame: a PallexPacket handed to AppDelegate::enqueuePacket() (which sets the controller as its
//      delegate and adds it to the packet queue; the queue is bounded and counts what it drops).
//   3. When its delivery loop ends, for whatever reason: AppDelegate::finalizeCapture(), from its own thread
//      (it blocks until the packet queue has written everything).
//   stopCapture() only asks the loop to end; it must not block on it.
#pragma once

namespace pallex {

class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual void stopCapture() = 0;
};

}  // namespace pallex
