/*
 * Picks one or several by takesSingular, then fills %1 with the count.
 */
#include "VNPlural.h"

#include "Localization.h"

QString VNPlural::text(qint64 count, const QString& one, const QString& several)
{
    return (takesSingular(count) ? one : several).arg(count);
}
