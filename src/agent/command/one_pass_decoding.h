// OnePassReader: reads an "end_transaction" parameter once, straight from
// its bytes (utils::JsonScanner), into the transaction record and the profile
// record, without building a DOM of it. It takes only documents it reads
// exactly as the DOM decoders would (end_transaction.cc, profile_decoding.cc);
// for any other it says so, having touched nothing outside itself and the
// profile record, and the caller decodes the parameter the DOM way.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "agent/command/profile_decoding.h"
#include "agent/layer.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/transaction.h"
#include "utils/json_parse.h"
#include "utils/json_scanner.h"

namespace halvoren::agent::command {

class OnePassReader {
 public:
  // Reads `param` into `transaction` and `data` (both reset first) and
  // returns true when the document is one this reader takes whole:
  //   - padded text holding one object and nothing after it but white space;
  //   - at the top, in "transaction" and in "profiler", each known key at
  //     most once; any other key (unless it matches a known one when letter
  //     case is ignored, which the DOM would fill) skipped, its value
  //     checked; a null value skipped;
  //   - "transaction" and "profiler" objects, "profiles" an array of
  //     objects;
  //   - "transaction": integers within their field's range, strings where
  //     the record has texts; "profiler": "txid" and "service_hash"
  //     integers within range;
  //   - each entry: a "type" with a content, every key its kind reads
  //     (numbers and strings where the kind wants them; "params" may be
  //     missing), each at most once; other keys skipped, their values
  //     checked;
  //   - every value well formed as the DOM checks it, with no number the DOM
  //     leaves to its repair (integers beyond 64 bits, numbers beyond double
  //     range), no lone surrogate escape, and no number that rounds to a
  //     subnormal.
  // Any other document returns false: `transaction` and `data` are then
  // unspecified (the DOM path resets both). The SQL entries' QueryHash stays
  // 0 until RegisterSqlTexts.
  // REQUIRES: `data` and the transaction's texts are used before the next
  // Read (they view the parameter and this reader's buffers).
  bool Read(utils::JsonText param, records::Transaction& transaction, profile::Data& data);

  // Registers the normalized text of each SQL entry of `data` through
  // `record_text`, in the order of the entries, and sets its QueryHash.
  // REQUIRES: the last Read returned true for `data`.
  void RegisterSqlTexts(profile::Data& data, RecordTextFunc record_text) const;

  // The bytes held for the unescaped strings of the largest document so far.
  size_t Capacity() const { return strings_.Capacity(); }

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
  // The strings of the last Read that had escapes, unescaped.
  utils::JsonStringRoom strings_;
  // The normalized SQL texts of the last Read, one per SQL entry.
  std::vector<std::string_view> sql_texts_;
  // The "params" of the entry being read: its values in order (containers
  // among them as kOther), and the names of an object's members.
  ParamsShape params_shape_ = ParamsShape::kNone;
  std::vector<ParamScalar> param_values_;
  std::vector<std::string_view> param_names_;

  template <bool kSpaced>
  friend class OnePass;
};

}  // namespace halvoren::agent::command
