// OnePassReader: reads an "end_transaction" parameter once, with simdjson's
// on-demand API, into the transaction record and the profile record, without
// building a DOM of it. It takes only documents it reads exactly as the DOM
// decoders would (end_transaction.cc, profile_decoding.cc); for any other it
// says so, having touched nothing outside itself and the profile record, and
// the caller decodes the parameter the DOM way.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "agent/command/profile_decoding.h"
#include "agent/layer.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/transaction.h"
#include "utils/json_parse.h"

namespace halvoren::agent::command {

class OnePassReader {
 public:
  // Reads `param` into `transaction` and `data` (both reset first) and
  // returns true when the document is one this reader takes whole:
  //   - padded text; one object, nothing after it; keys exact and unescaped
  //     or escaped alike, each at most once per object;
  //   - at the top only "transaction" and "profiler", each an object;
  //   - "transaction": only its record's keys, integers within their
  //     field's range and strings where the record has texts;
  //   - "profiler": only "txid", "service_hash" (integers within range) and
  //     "profiles", an array of objects;
  //   - each entry: a "type" with a content, every key its kind reads and
  //     no other ("params" may be missing), numbers and strings where its
  //     kind wants them, "params" an array or object of strings, numbers,
  //     booleans and nulls, or one such value;
  //   - every value well formed (each is read, none skipped), no integer
  //     beyond 64 bits, no number beyond double range.
  // Any other document returns false: `transaction` and `data` are then
  // unspecified (the DOM path resets both). The SQL entries' QueryHash stays
  // 0 until RegisterSqlTexts.
  // REQUIRES: `data` and the transaction's texts are used before the next
  // Read (they view this reader's buffers).
  bool Read(utils::JsonText param, records::Transaction& transaction, profile::Data& data);

  // Registers the normalized text of each SQL entry of `data` through
  // `record_text`, in the order of the entries, and sets its QueryHash.
  // REQUIRES: the last Read returned true for `data`.
  void RegisterSqlTexts(profile::Data& data, RecordTextFunc record_text) const;

  // The bytes the on-demand parser holds for the largest document so far.
  size_t Capacity() const { return parser_.capacity(); }

  // A value of an SQL entry's "params": the shape of the whole and each
  // scalar in it.
  struct ParamScalar {
    enum class Kind : uint8_t { kOther, kString, kNumber };
    Kind kind = Kind::kOther;
    std::string_view text;
    double number = 0;
  };
  enum class ParamsShape : uint8_t { kNone, kArray, kObject };

 private:
  simdjson::ondemand::parser parser_;
  // The normalized SQL texts of the last Read, one per SQL entry.
  std::vector<std::string_view> sql_texts_;
  // The "params" of the entry being read: its values in order, and the
  // names of an object's members.
  ParamsShape params_shape_ = ParamsShape::kNone;
  std::vector<ParamScalar> param_values_;
  std::vector<std::string_view> param_names_;

  friend class OnePass;
};

}  // namespace halvoren::agent::command
