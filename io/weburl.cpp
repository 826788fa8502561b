// Web addresses and local paths.
#include "weburl.h"

bool isHttpUrl(const QString& name)
{
    return name.startsWith(QLatin1String("http://")) || name.startsWith(QLatin1String("https://"));
}
