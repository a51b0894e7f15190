// Turns a capture-file count into "more than one file?", for controls that only make sense with several
// capture files. Pure: any thread.
#pragma once

#include <QVariant>

namespace pallex {

class PallexIntegerValueTransformer final {
public:
    PallexIntegerValueTransformer() = delete;

    // A Boolean that is true when value reads as an integer greater than 1; false for anything else.
    static QVariant transformedValue(const QVariant& value);
    // The type of what transformedValue returns.
    static QMetaType transformedValueClass() { return QMetaType::fromType<bool>(); }
};

}  // namespace pallex
