// The tag sets the log agent client counts its outcomes with, under the
// metric "<task name>.send".
#pragma once

#include "services/metrics/client.h"

namespace qarn::logs {

const metrics::TagMap& SuccessTags();         // status=success: a packet was written
const metrics::TagMap& ConnRateLimitTags();   // no connection and no token to make one
const metrics::TagMap& ConnErrorTags();       // connecting failed
const metrics::TagMap& ConnWriteErrorTags();  // writing failed or timed out
const metrics::TagMap& AsyncWriteTags();      // Send could not queue the record

}  // namespace qarn::logs
