// "record_text": one text (a URL, a method name, ...) the slave registers:
// stored once, its text record sent every time.
#include "agent/command/command_records.h"
#include "agent/command/context.h"
#include "agent/command/vocabulary.h"
#include "utils/json_fields.h"

namespace halvoren::agent::command {
namespace {

struct RecordTextParam {
  records::TextRecordType type = 0;
  std::string_view text;
};
constexpr auto kRecordTextFields =
    utils::JsonFields<RecordTextParam>(utils::JsonField<&RecordTextParam::type>("type"),
                                       utils::JsonField<&RecordTextParam::text>("text"));

}  // namespace

void RecordText(Context& ctx) {
  RecordTextParam param;
  DecodeParam(ctx, kRecordTextFields, param);
  AppendTextRecord(ctx.texts, param.type, param.text, ctx.batch);
  ctx.host.Send(/*answer=*/false);
}

}  // namespace halvoren::agent::command
