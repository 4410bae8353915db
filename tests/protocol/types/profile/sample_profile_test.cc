// The typical 40-entry profile end to end: decoded from its JSON, written by
// the direct encoders, and compared with the record built through the value
// objects (each content's Pack); a reused Data gives the same bytes again.
#include "support/sample_profile.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/command/profile_decoding.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/text_record.h"

namespace halvoren::profile {
namespace {

using agent::command::NewData;

wire::ByteBuffer ThroughValueObjects(const Data& data) {
  wire::Pack entries;
  for (const DataType& entry : data.Profiles) {
    wire::Pack index;
    index.Add(std::make_unique<wire::Number>(entry.Index));
    index.Add(std::make_unique<wire::Number>(entry.ParentIndex));
    auto pack = std::make_unique<wire::Pack>();
    pack->Add(std::make_unique<wire::Byte>(entry.Type()));
    pack->Add(std::make_unique<wire::Pack>(std::move(index)));
    pack->Add(std::make_unique<wire::Pack>(entry.ContentPack()));
    entries.Add(std::move(pack));
  }
  wire::Pack record;
  record.Add(std::make_unique<wire::Int64>(data.Txid));
  record.Add(std::make_unique<wire::Int>(data.ServiceHash));
  record.Add(std::make_unique<wire::Pack>(std::move(entries)));
  wire::ByteBuffer out(std::vector<uint8_t>{0, 0, 0, 7});
  record.WriteRawContent(out);
  return out;
}

TEST(SampleProfileTest, DirectEncodingEqualsTheValueObjects) {
  const std::string json = testing::SampleEndTransaction();
  ASSERT_GT(json.size(), 7000u);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(json).get(root), simdjson::SUCCESS);
  simdjson::dom::array profiles;
  ASSERT_EQ(root["profiler"]["profiles"].get_array().get(profiles), simdjson::SUCCESS);

  std::unordered_map<std::string, int> registered;
  auto record_text = [&](records::TextRecordType kind, std::string_view text) {
    EXPECT_EQ(kind, records::TextRecordTypeSql);
    ++registered[std::string(text)];
    return records::TextHash(text);
  };
  Data data;
  NewData(7, 123456789, profiles, record_text, data);
  ASSERT_EQ(data.Profiles.size(), 40u);
  EXPECT_EQ(registered.size(), 8u);

  wire::ByteBuffer direct;
  data.WriteRaw(direct);
  EXPECT_EQ(direct.Bytes(), ThroughValueObjects(data).Bytes());

  // Again into the same Data and a reused buffer.
  NewData(7, 123456789, profiles, record_text, data);
  wire::ByteBuffer again;
  data.WriteRaw(again);
  EXPECT_EQ(again.Bytes(), direct.Bytes());
}

}  // namespace
}  // namespace halvoren::profile
