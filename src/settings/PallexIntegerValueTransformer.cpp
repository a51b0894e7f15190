// Integer to Boolean for enabling multiple-file controls. Any thread.
#include "settings/PallexIntegerValueTransformer.h"

namespace pallex {

QVariant PallexIntegerValueTransformer::transformedValue(const QVariant& value) {
    bool isInteger = false;
    const qlonglong number = value.toLongLong(&isInteger);
    return QVariant(isInteger && number > 1);
}

}  // namespace pallex
