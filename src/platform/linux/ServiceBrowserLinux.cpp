// The Linux service browser. Main thread. For now it finds nothing: discovery over Avahi comes later, and
// until then the registry holds only the sensors the user added or imported.
#include "platform/ServiceBrowser.h"

namespace pallex {
namespace {

class EmptyServiceBrowser final : public ServiceBrowser {
public:
    void startBrowsing(const QString&, const QString&, double, Handlers) override {}
    void stop() override {}
};

}  // namespace

std::unique_ptr<ServiceBrowser> makeServiceBrowser() {
    return std::make_unique<EmptyServiceBrowser>();
}

}  // namespace pallex
