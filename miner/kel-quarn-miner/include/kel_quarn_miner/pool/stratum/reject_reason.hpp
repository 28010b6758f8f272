#pragma once
// How a pool's submit error maps onto a RejectReason.

#include "kel_quarn_miner/pool/pool.hpp"
#include "kel_quarn_miner/pool/stratum/json_text.hpp"

namespace kel_quarn_miner::pool::stratum {

// code 21 StaleJob, 22 Duplicate, 23 LowDifficulty, 24 Unauthorized, else
// Other("code {code}: {msg}"). The code is the error's integer `code` member
// (-1 when missing, not an integer in the signed 64-bit range, or when the
// error is not an object); msg is its text `msg` member, else empty.
RejectReason reject_reason_for(const Json& error);

}  // namespace kel_quarn_miner::pool::stratum
