// Which failures are worth asking again.
#include "failure.h"

namespace io {

const char* failureName(Failure failure)
{
    switch (failure) {
    case Failure::None:
        return "none";
    case Failure::Cancelled:
        return "cancelled";
    case Failure::Transient:
        return "transient";
    case Failure::Permanent:
        return "permanent";
    }
    return "?";
}

Failure classifyHttp(QNetworkReply::NetworkError error, int status)
{
    // The status says more than Qt's error code when a response came.
    if (status >= 500 || status == 408 || status == 429)
        return Failure::Transient;
    if (status >= 400)
        return Failure::Permanent;
    switch (error) {
    case QNetworkReply::NoError:
        return Failure::None;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::UnknownProxyError:
    // A resolver failure cannot be told from a name that does not exist;
    // taken as passing, since asking again costs little and a flaky
    // resolver would otherwise lose data for good.
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return Failure::Transient;
    default:
        return Failure::Permanent;
    }
}

Failure classify(Fault fault)
{
    switch (fault) {
    case Fault::StalledTransfer:
        return Failure::Transient;
    case Fault::RangeNotCovered:
    case Fault::BadRange:
    case Fault::LocalOpen:
    case Fault::LocalOutOfRange:
    case Fault::LocalShortRead:
        return Failure::Permanent;
    }
    return Failure::Permanent;
}

} // namespace io
