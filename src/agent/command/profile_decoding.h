// NewData: turns the "profiles" list of an "end_transaction" parameter into a
// profile data record, registering each SQL statement's normalized text
// through a callback on the way.
//
// Failures (logged, then raised as halvoren::Failure with the same text):
//   "unknown profile type: <id>"  the id (low 8 bits of "type") has no content
//   "profile entry <i> is not an object"
//   "profile entry <i>: key \"<key>\" is missing or not a number"
//   "profile entry <i>: key \"<key>\" is missing or not a string"
// where <i> counts the entries of the list from 0. Keys are read in a fixed
// order per kind (header first, then the content's keys), and the first key
// that fails is the one reported.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/layer.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/text_record.h"
#include "utils/function_ref.h"
#include "utils/log_throttle.h"

namespace halvoren::agent::command {

// Registers a text of the given kind and returns its hash. Called
// synchronously, once per SQL entry, before the rest of that entry is read.
using RecordTextFunc = utils::FunctionRef<int32_t(records::TextRecordType, std::string_view)>;

// Fills `data` (cleared first; its buffers are reused, so a warm call
// allocates nothing) with `txid`, `service_hash` and one entry per element
// of `profiles`, in order. std::nullopt (no list, or "profiles" not an array)
// gives a record without entries.
// REQUIRES: the document `profiles` belongs to stays unchanged while `data`
// is used (its texts are views into it).
// On failure `data` holds a partial record that must not be sent; it can
// still be reused. The failure's text is logged, through `failure_log` when
// given (a peer can send a bad profile with every command).
void NewData(int64_t txid, int32_t service_hash, std::optional<simdjson::dom::array> profiles,
             RecordTextFunc record_text, profile::Data& data,
             utils::LogThrottle* failure_log = nullptr);

// The storage of `data`'s next SQL entry, holding the scans of `query` (made
// now unless the storage holds them from before) and one empty bound
// parameter per placeholder. Both decoders of SQL entries take it here.
profile::DBExecuteStorage& NextSqlStorage(profile::Data& data, std::string_view query);

// The same into a new record.
profile::Data NewData(int64_t txid, int32_t service_hash,
                      std::optional<simdjson::dom::array> profiles, RecordTextFunc record_text);

}  // namespace halvoren::agent::command
