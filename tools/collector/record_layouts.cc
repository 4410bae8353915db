/*
 * Constant tables that describe the gateway's records field by field: a name, a kind and, for
 * nested values, the layout of the inner fields. Small layouts are defined first and larger tables
 * point to them. Record layouts are exported by name, while those of profile entries are picked by
 * type number through ProfileContentOf. Row order is significant, as names such as "entry18" give
 * a row's position counted from 1.
 */
#include "collector/record_layouts.h"

namespace halvoren::collector {
namespace {

using K = FieldKind;

constexpr FieldSpec kRemoteAddressFields[] = {
    {"host", K::kString},
    {"port", K::kNumber},
};
// Has to precede kOutRemoteCallFields, which takes its address.
constexpr Layout kRemoteAddress{kRemoteAddressFields};

// Used by both the external call and the SQL execute tables, so a change here alters the two of
// them.
constexpr FieldSpec kOutRemoteCallFields[] = {
    {"call_type", K::kByte},      {"address", K::kNullablePack, &kRemoteAddress},
    {"request_hash", K::kNumber}, {"received_sid", K::kNumber},
    {"receive_oid", K::kNumber},  {"description_hash", K::kNumber},
};
constexpr Layout kOutRemoteCall{kOutRemoteCallFields};

// The kAbsent rows keep their places in the sequence. Without "incoming_remote_call" in place 7,
// "elapsed_cpu" would move from 8 to 7 and every later row would shift with it.
constexpr FieldSpec kActiveServiceFields[] = {
    {"service_hash", K::kInt},
    {"elapsed", K::kNumber},
    {"txid", K::kUInt64},
    {"wmonid", K::kNumber},
    {"thread_id", K::kNumber},
    {"client_address", K::kNullableIpv4},
    {"incoming_remote_call", K::kAbsent},
    {"elapsed_cpu", K::kNumber},
    {"running_data_source_name", K::kString},
    {"running_connection_name", K::kString},
    {"running_mode", K::kByte},
    {"running_hash", K::kNumber},
    {"running_time", K::kNumber},
    {"running_dorvak_oracle_sequence", K::kNumber},
    {"running_dorvak_oracle_inst_name", K::kString},
    {"outgoing_remote_call", K::kAbsent},
    {"sql_count", K::kNumber},
    {"fetch_count", K::kNumber},
    {"status_code", K::kNumber},
    {"start_time", K::kNumber},
};

// Rows named "entryN" sit at place N, here 1, 18, 20, 21 and 22. A row added or removed before
// them would make those names wrong as well as shift the fields.
constexpr FieldSpec kTransactionFields[] = {
    {"entry1", K::kByte},
    {"end_time", K::kNumber},
    {"elapsed", K::kNumber},
    {"elapsed_cpu", K::kNumber},
    {"sql_count", K::kNumber},
    {"sql_time", K::kNumber},
    {"external_call_count", K::kNumber},
    {"external_call_time", K::kNumber},
    {"fetch_count", K::kNumber},
    {"fetch_time", K::kNumber},
    {"txid", K::kUInt64},
    {"client_address", K::kNullableIpv4},
    {"wmonid", K::kNumber},
    {"user_hash", K::kNumber},
    {"guid", K::kNullableString},
    {"browser_info_hash", K::kNumber},
    {"error_code", K::kInt16},
    {"entry18", K::kAbsent},
    {"service_hash", K::kInt},
    {"entry20", K::kAbsent},
    {"entry21", K::kNumber},
    {"entry22", K::kNumber},
};

// The only table with kFloat rows. All four share that kind, so a swapped pair would show up only
// as values under the wrong names.
constexpr FieldSpec kCpuTimeFields[] = {
    {"iowait", K::kFloat},
    {"nice", K::kFloat},
    {"user", K::kFloat},
    {"system", K::kFloat},
};

constexpr FieldSpec kGcGenerationFields[] = {
    {"name", K::kString},
    {"time", K::kNumber},
};

constexpr FieldSpec kProfilePositionFields[] = {
    {"index", K::kNumber},
    {"parent_index", K::kNumber},
};

// Profile entry contents.
constexpr FieldSpec kErrorInfoFields[] = {
    {"error_type", K::kInt16},
    {"error_hash", K::kNumber},
};
// Kept as a layout of its own because the error entry nests these two fields in an inner pack
// instead of listing them in line.
constexpr Layout kErrorInfo{kErrorInfoFields};

// Like every profile entry table below, it begins with "start_time" and "start_cpu"; the tables
// differ from the third row on. The inner pack is kPack, not the nullable kind used for remote
// calls.
constexpr FieldSpec kErrorFields[] = {
    {"start_time", K::kNumber},
    {"start_cpu", K::kNumber},
    {"error", K::kPack, &kErrorInfo},
};

constexpr FieldSpec kMethodFields[] = {
    {"start_time", K::kNumber},  {"start_cpu", K::kNumber}, {"elapsed_time", K::kNumber},
    {"elapsed_cpu", K::kNumber}, {"name_hash", K::kNumber}, {"error_hash", K::kNumber},
    {"entry7", K::kNumber},
};

// The remote call is the nullable kind of pack, so an entry may come without one.
constexpr FieldSpec kExternalCallFields[] = {
    {"start_time", K::kNumber},
    {"start_cpu", K::kNumber},
    {"elapsed_time", K::kNumber},
    {"elapsed_cpu", K::kNumber},
    {"remote_call", K::kNullablePack, &kOutRemoteCall},
    {"protocol", K::kByte},
    {"text_hash", K::kNumber},
    {"desc_hash", K::kNumber},
    {"error_hash", K::kNumber},
};

// Describes one element of the "inline_params" list, not the list itself.
constexpr FieldSpec kInlineParamFields[] = {
    {"value", K::kString},
    {"entry2", K::kNumber},
};
constexpr Layout kInlineParam{kInlineParamFields};

// Describes one element of "bound_params". It shares only "value" with the inline form, so the two
// lists need separate layouts.
constexpr FieldSpec kBoundParamFields[] = {
    {"key", K::kString},         {"value", K::kString},     {"param_type", K::kByte},
    {"start_index", K::kNumber}, {"end_index", K::kNumber},
};
constexpr Layout kBoundParam{kBoundParamFields};

// For the kList rows the third member is the layout of each element, whereas for the kNullablePack
// row it is the layout of the single nested value. "query_hash" is kInt, unlike the kNumber used
// for the other hashes in this table.
constexpr FieldSpec kDbExecuteFields[] = {
    {"start_time", K::kNumber},
    {"start_cpu", K::kNumber},
    {"elapsed_time", K::kNumber},
    {"elapsed_cpu", K::kNumber},
    {"remote_call", K::kNullablePack, &kOutRemoteCall},
    {"method", K::kByte},
    {"query_hash", K::kInt},
    {"entry8", K::kNumber},
    {"entry9", K::kString},
    {"inline_params", K::kList, &kInlineParam},
    {"bound_params", K::kList, &kBoundParam},
    {"error_hash", K::kNumber},
};

// There is no "elapsed_cpu" here, so the fourth place holds the count; rows cannot be copied over
// from the execute table unchanged.
constexpr FieldSpec kDbFetchFields[] = {
    {"start_time", K::kNumber},
    {"start_cpu", K::kNumber},
    {"elapsed_time", K::kNumber},
    {"count", K::kNumber},
};

constexpr FieldSpec kMessageFields[] = {
    {"start_time", K::kNumber},
    {"start_cpu", K::kNumber},
    {"elapsed_time", K::kNumber},
    {"message", K::kString},
};

// Differs from kMessageFields in more than its extra rows: the message text here may be null.
constexpr FieldSpec kDbMessageFields[] = {
    {"start_time", K::kNumber},  {"start_cpu", K::kNumber},  {"elapsed_time", K::kNumber},
    {"elapsed_cpu", K::kNumber}, {"message_type", K::kByte}, {"message", K::kNullableString},
    {"entry7", K::kNumber},
};

constexpr FieldSpec kFileFields[] = {
    {"start_time", K::kNumber},
    {"start_cpu", K::kNumber},
    {"mode", K::kByte},
    {"name", K::kString},
};

constexpr FieldSpec kSocketFields[] = {
    {"start_time", K::kNumber},
    {"start_cpu", K::kNumber},
    {"entry3", K::kNumber},
    {"text", K::kString},
};

// These objects have static storage, so the pointers ProfileContentOf hands out stay valid for the
// whole run.
constexpr Layout kError{kErrorFields};
constexpr Layout kMethod{kMethodFields};
constexpr Layout kExternalCall{kExternalCallFields};
constexpr Layout kDbExecute{kDbExecuteFields};
constexpr Layout kDbFetch{kDbFetchFields};
constexpr Layout kMessage{kMessageFields};
constexpr Layout kDbMessage{kDbMessageFields};
constexpr Layout kFile{kFileFields};
constexpr Layout kSocket{kSocketFields};

}  // namespace

// These five stand outside the unnamed namespace; the layouts above are reached only through a
// parent row or ProfileContentOf.
const Layout kActiveServiceLayout{kActiveServiceFields};
const Layout kTransactionLayout{kTransactionFields};
const Layout kCpuTimeLayout{kCpuTimeFields};
const Layout kGcGenerationLayout{kGcGenerationFields};
const Layout kProfilePositionLayout{kProfilePositionFields};

// Matches exact type numbers: 16 is "method", while 17 is "unknown". A new entry type needs a
// field table, a layout and a case here.
ProfileContent ProfileContentOf(uint8_t type) {
  switch (type) {
    case 1:
      return {"error", &kError};
    case 16:
      return {"method", &kMethod};
    case 32:
      return {"external_call", &kExternalCall};
    case 48:
      return {"sql_execute", &kDbExecute};
    case 64:
      return {"sql_fetch", &kDbFetch};
    case 80:
      return {"message", &kMessage};
    case 96:
      return {"db_message", &kDbMessage};
    case 128:
      return {"file", &kFile};
    case 144:
      return {"socket", &kSocket};
    default:
      // The layout is null for an unlisted type, so callers must test it before use; the name is
      // still set.
      return {"unknown", nullptr};
  }
}

}  // namespace halvoren::collector
