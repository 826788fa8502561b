// Failure classes of the io stack, decided in one place: the http
// transfers and the local reads both ask here.
#pragma once

#include "request.h"

#include <QNetworkReply>

namespace io {

// The class of a finished http reply that reported an error: status is the
// HTTP status (0 when no response arrived). 5xx, 408 and 429 and the
// connection-level faults that may clear (refused, reset, timeout, a host
// name that did not resolve, a temporary network failure) are Transient;
// everything else (other 4xx, TLS and protocol faults) is Permanent.
Failure classifyHttp(QNetworkReply::NetworkError error, int status);

// Faults found by this stack itself rather than reported by the transport.
enum class Fault
{
    StalledTransfer, // no byte moved for the stall time-out
    RangeNotCovered, // a reply other than the exact range asked for
    BadRange,        // an empty range, or one past 64 bits or past INT32_MAX bytes
    LocalOpen,       // a local file that is missing or cannot be opened
    LocalOutOfRange, // a range outside a local file
    LocalShortRead,  // a local file that held fewer (or more) bytes than it stated
};
Failure classify(Fault fault);

} // namespace io
