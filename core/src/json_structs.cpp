/*
 * Turns the text of a graph file into plain records, checking only JSON shape and field types;
 * text values are kept as written. A single Reader is passed down by reference, and each read
 * function consumes exactly one value from it, leaving it at whatever follows. Per record, a table
 * of fields pairs key names with small readers, and one shared routine walks that table for both
 * the object and the array form. Nested records call the same routine again through their own
 * tables. The first fault throws from the Reader, abandoning all partly built records, and becomes
 * an error value only in the outermost function.
 */
#include "json_structs.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "text_escape.hpp"

namespace ruvex_core::json_structs {

namespace json = ruvex_types::json;
using json::Reader;
using json::Token;
using json::TokenKind;

namespace {

// What a value of the wrong type was, as the messages describe it.
std::string describe(const Token& t) {
  switch (t.kind) {
    case TokenKind::Null:
      return "null";
    case TokenKind::Bool:
      return fmt::format("boolean `{}`", t.boolean ? "true" : "false");
    case TokenKind::Number:
      switch (t.number_kind) {
        case json::NumberKind::Unsigned:
          return fmt::format("integer `{}`", t.u);
        case json::NumberKind::Signed:
          return fmt::format("integer `{}`", t.i);
        case json::NumberKind::Float: {
          std::string digits = fmt::format("{}", t.f);
          // A whole float prints without a fraction, so 5.0 formats as "5" and would read like an
          // integer; this makes it "5.0". Texts such as "1e+30", "inf" and "nan" already contain
          // one of the searched characters and stay unchanged.
          if (digits.find_first_of(".eEn") == std::string::npos) digits += ".0";
          return fmt::format("floating point `{}`", digits);
        }
      }
      break;
    case TokenKind::String:
      return "string " + ruvex_types::quoted(t.text, '"');
    case TokenKind::BeginArray:
      return "sequence";
    case TokenKind::BeginObject:
      return "map";
    default:
      break;
  }
  return "value";
}

// Peeks without consuming, so both the description and the position belong to the offending value.
// Callers must not have taken that token yet, or the message would describe the one after it.
[[noreturn]] void invalid_type(Reader& r, std::string_view expected) {
  const Token& t = r.peek();
  r.fail(fmt::format("invalid type: {}, expected {}", describe(t), expected), t.pos);
}

std::string read_string(Reader& r) {
  if (r.peek().kind != TokenKind::String) invalid_type(r, "a string");
  return r.next().text;
}

// null means none; anything else is read by `read`.
template <class Read>
auto read_opt(Reader& r, Read read) -> std::optional<decltype(read(r))> {
  if (r.peek().kind == TokenKind::Null) {
    // The peek left the null in place; if it were not consumed here, the caller would take it for
    // the next key or list element.
    r.next();
    return std::nullopt;
  }
  return read(r);
}

std::optional<std::string> read_opt_string(Reader& r) { return read_opt(r, read_string); }

// Accepts only numbers the tokenizer classed as unsigned. A signed integer has the right type but
// an unusable value and gets "invalid value"; a float such as 2.0, a string or null gets "invalid
// type".
std::uint64_t read_u64(Reader& r) {
  const Token& t = r.peek();
  if (t.kind == TokenKind::Number && t.number_kind == json::NumberKind::Unsigned) return r.next().u;
  if (t.kind == TokenKind::Number && t.number_kind == json::NumberKind::Signed)
    r.fail(fmt::format("invalid value: {}, expected u64", describe(t)), t.pos);
  invalid_type(r, "u64");
}

constexpr std::string_view kFactorMismatch = "data did not match any variant of untagged enum Factor";

// `nullable`: null means none (an optional key); otherwise null is a mismatch.
std::optional<Factor> read_factor_impl(Reader& r, bool nullable) {
  const Token& t = r.peek();
  // Copied before anything is consumed: skipping an array or object moves the reader past it,
  // while the mismatch must point at where the value began.
  const json::Position pos = t.pos;
  switch (t.kind) {
    case TokenKind::Null:
      if (nullable) {
        r.next();
        return std::nullopt;
      }
      break;
    case TokenKind::Number:
      if (t.number_kind == json::NumberKind::Unsigned) return Factor{r.next().u};
      break;
    case TokenKind::String:
      return Factor{r.next().text};
    case TokenKind::BeginArray:
    case TokenKind::BeginObject:
      // The whole value is read first, so its own faults come first.
      r.skip_value(false);
      break;
    default:
      break;
  }
  r.fail(std::string(kFactorMismatch), pos);
}

// With `nullable` false the path returning none is closed and every mismatch throws, so the
// optional holds a value whenever the dereference is reached.
Factor read_factor(Reader& r) { return *read_factor_impl(r, false); }
std::optional<Factor> read_opt_factor(Reader& r) { return read_factor_impl(r, true); }

// `read_elem` must consume exactly one element, since the loop only looks for the closing bracket
// between calls. An empty array gives an empty vector.
template <class T, class ReadElem>
std::vector<T> read_list(Reader& r, ReadElem read_elem) {
  if (r.peek().kind != TokenKind::BeginArray) invalid_type(r, "a sequence");
  r.next();
  std::vector<T> out;
  while (r.peek().kind != TokenKind::EndArray) out.push_back(read_elem(r));
  r.next();
  return out;
}

// Keeps two cases apart: null gives none, while [] gives a present but empty vector.
template <class T, class ReadElem>
std::optional<std::vector<T>> read_opt_list(Reader& r, ReadElem read_elem) {
  return read_opt(r, [&](Reader& r) { return read_list<T>(r, read_elem); });
}

// How a field may be absent. In object form only a missing Required key is an error. In array form
// Optional must still hold its place, if only as null, and just Default may be cut off by the end
// of the array. An explicit null is accepted for the Optional fields below, but not for the
// Default ones, whose readers expect a real value.
enum class Presence : std::uint8_t { Required, Optional, Default };

// One row of a record's table. The rows stand in the order of the array form, so moving one
// changes what positional files mean. The array size must equal the number of rows: a surplus row
// would be zero-filled, giving a Required field with an empty name and a null `read`.
template <class R>
struct Field {
  std::string_view name;
  Presence presence;
  void (*read)(Reader&, R&);
  // A second accepted key; messages still use `name`.
  std::string_view alias = {};
};

// One record in object or positional form. Defaults come from R's member
// initialisers; absent optional members stay none.
template <class R, std::size_t N>
R read_record(Reader& r, std::string_view struct_name, const std::array<Field<R>, N>& fields) {
  R rec{};
  // Stays valid for the array test further down, because the object branch consumes tokens but
  // leaves only by returning or throwing.
  const Token& first = r.peek();
  if (first.kind == TokenKind::BeginObject) {
    r.next();
    std::array<bool, N> seen{};
    for (;;) {
      Token key = r.next();
      if (key.kind == TokenKind::EndObject) {
        for (std::size_t i = 0; i < N; ++i) {
          // Absence can be judged only once the object closes, as keys may come in any order. The
          // error points at the closing brace and names the first missing field in table order.
          if (!seen[i] && fields[i].presence == Presence::Required)
            r.fail(fmt::format("missing field `{}`", fields[i].name), key.pos);
        }
        return rec;
      }
      std::size_t idx = N;
      for (std::size_t i = 0; i < N; ++i) {
        // Without the check for an empty alias, the key "" would match the first field that has
        // none.
        if (key.text == fields[i].name || (!fields[i].alias.empty() && key.text == fields[i].alias)) {
          idx = i;
          break;
        }
      }
      if (idx == N) {
        // Unknown keys are ignored, but their value must still be consumed so that the next token
        // is a key or the closing brace. Repeated unknown keys are not reported.
        r.skip_value(true);
        continue;
      }
      // Tracked by field rather than by key text, so a name and its alias together count as a
      // duplicate: "frame_packets" followed by "stream_packets" fails with "duplicate field
      // `frame_packets`". The check comes before the second value is read.
      if (seen[idx]) r.fail(fmt::format("duplicate field `{}`", fields[idx].name), key.pos);
      seen[idx] = true;
      fields[idx].read(r, rec);
    }
  }
  if (first.kind == TokenKind::BeginArray) {
    r.next();
    for (std::size_t i = 0; i < N; ++i) {
      const Token& t = r.peek();
      if (t.kind == TokenKind::EndArray) {
        // Moves on instead of accepting the short array at once, so a later Required or Optional
        // field still rejects it.
        if (fields[i].presence == Presence::Default) continue;
        // For example, the loop ["x"] fails with "invalid length 1, expected struct LoopJson with
        // 2 elements", while ["x", null] is read with no factor.
        r.fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, struct_name, N), t.pos);
      }
      fields[i].read(r, rec);
    }
    const Token& t = r.peek();
    // Unlike unknown keys in an object, surplus array elements are an error.
    if (t.kind != TokenKind::EndArray) r.fail("trailing characters", t.pos);
    r.next();
    return rec;
  }
  invalid_type(r, fmt::format("struct {}", struct_name));
}

using P = Presence;

ConditionJson read_condition(Reader& r) {
  static const std::array<Field<ConditionJson>, 3> fields{{
      {"operation", P::Required, [](Reader& r, ConditionJson& c) { c.operation = read_string(r); }},
      {"value", P::Required, [](Reader& r, ConditionJson& c) { c.value = read_string(r); }},
      {"value_type", P::Required, [](Reader& r, ConditionJson& c) { c.value_type = read_string(r); }},
  }};
  return read_record(r, "ConditionJson", fields);
}

PredJson read_pred(Reader& r) {
  static const std::array<Field<PredJson>, 3> fields{{
      {"name", P::Required, [](Reader& r, PredJson& p) { p.name = read_string(r); }},
      {"indexes", P::Required, [](Reader& r, PredJson& p) { p.indexes = read_string(r); }},
      {"group_by", P::Optional, [](Reader& r, PredJson& p) { p.group_by = read_opt_factor(r); }},
  }};
  return read_record(r, "PredJson", fields);
}

// `value` must be JSON text even for numeric types: 5 fails with "invalid type: integer `5`,
// expected a string", while "5" is kept as text beside its `type`.
ArgJson read_arg(Reader& r) {
  static const std::array<Field<ArgJson>, 4> fields{{
      {"type", P::Required, [](Reader& r, ArgJson& a) { a.type = read_string(r); }},
      {"value", P::Optional, [](Reader& r, ArgJson& a) { a.value = read_opt_string(r); }},
      {"condition", P::Optional, [](Reader& r, ArgJson& a) { a.condition = read_opt(r, read_condition); }},
      {"predecessor", P::Optional, [](Reader& r, ArgJson& a) { a.predecessor = read_opt(r, read_pred); }},
  }};
  return read_record(r, "ArgJson", fields);
}

std::vector<ArgJson> read_args(Reader& r) { return read_list<ArgJson>(r, read_arg); }

LoopJson read_loop(Reader& r) {
  static const std::array<Field<LoopJson>, 2> fields{{
      {"name", P::Required, [](Reader& r, LoopJson& l) { l.name = read_string(r); }},
      {"factor", P::Optional, [](Reader& r, LoopJson& l) { l.factor = read_opt_factor(r); }},
  }};
  return read_record(r, "LoopJson", fields);
}

NodeConditionJson read_node_condition(Reader& r) {
  static const std::array<Field<NodeConditionJson>, 5> fields{{
      {"operation", P::Required, [](Reader& r, NodeConditionJson& c) { c.operation = read_string(r); }},
      {"value", P::Required, [](Reader& r, NodeConditionJson& c) { c.value = read_string(r); }},
      {"value_type", P::Required, [](Reader& r, NodeConditionJson& c) { c.value_type = read_string(r); }},
      {"function", P::Required, [](Reader& r, NodeConditionJson& c) { c.function = read_string(r); }},
      {"args", P::Required, [](Reader& r, NodeConditionJson& c) { c.args = read_args(r); }},
  }};
  return read_record(r, "NodeConditionJson", fields);
}

// An absent key and an explicit null give the same none for the Optional fields. `priority` and
// `use_workers` accept any text here; nothing in this step checks their meaning.
NodeJson read_node(Reader& r) {
  static const std::array<Field<NodeJson>, 10> fields{{
      {"name", P::Required, [](Reader& r, NodeJson& n) { n.name = read_string(r); }},
      {"factor", P::Optional, [](Reader& r, NodeJson& n) { n.factor = read_opt_factor(r); }},
      {"function", P::Required, [](Reader& r, NodeJson& n) { n.function = read_string(r); }},
      {"loop", P::Optional, [](Reader& r, NodeJson& n) { n.loop = read_opt(r, read_loop); }},
      {"loop_args", P::Optional, [](Reader& r, NodeJson& n) { n.loop_args = read_opt_list<ArgJson>(r, read_arg); }},
      {"args", P::Required, [](Reader& r, NodeJson& n) { n.args = read_args(r); }},
      {"group_size", P::Optional, [](Reader& r, NodeJson& n) { n.group_size = read_opt_factor(r); }},
      {"condition", P::Optional, [](Reader& r, NodeJson& n) { n.condition = read_opt(r, read_node_condition); }},
      {"priority", P::Optional, [](Reader& r, NodeJson& n) { n.priority = read_opt_string(r); }},
      {"use_workers", P::Optional, [](Reader& r, NodeJson& n) { n.use_workers = read_opt_string(r); }},
  }};
  return read_record(r, "NodeJson", fields);
}

IndexFunctionJson read_index_function(Reader& r) {
  static const std::array<Field<IndexFunctionJson>, 2> fields{{
      {"function", P::Required, [](Reader& r, IndexFunctionJson& f) { f.function = read_string(r); }},
      {"args", P::Required, [](Reader& r, IndexFunctionJson& f) { f.args = read_args(r); }},
  }};
  return read_record(r, "IndexFunctionJson", fields);
}

NetworkConfigJson read_network_config(Reader& r) {
  using N = NetworkConfigJson;
  // The factor fields here are Required and use the reader that refuses null. `buffer_depth` takes
  // only an unsigned number, not an object name, and keeps the record's initial value when its key
  // is absent.
  static const std::array<Field<N>, 10> fields{{
      {"socket_type", P::Required, [](Reader& r, N& c) { c.socket_type = read_string(r); }},
      {"num_sockets", P::Required, [](Reader& r, N& c) { c.num_sockets = read_factor(r); }},
      {"packet_length", P::Required, [](Reader& r, N& c) { c.packet_length = read_factor(r); }},
      {"frame_packets", P::Required, [](Reader& r, N& c) { c.frame_packets = read_factor(r); }, "stream_packets"},
      {"buffer_depth", P::Default, [](Reader& r, N& c) { c.buffer_depth = read_u64(r); }},
      {"address", P::Required, [](Reader& r, N& c) { c.address = read_string(r); }},
      {"start_port", P::Required, [](Reader& r, N& c) { c.start_port = read_factor(r); }},
      {"extract_packet_func", P::Required, [](Reader& r, N& c) { c.extract_packet_func = read_string(r); }},
      {"id_function", P::Required, [](Reader& r, N& c) { c.id_function = read_string(r); }},
      {"index_function", P::Required, [](Reader& r, N& c) { c.index_function = read_index_function(r); }},
  }};
  return read_record(r, "NetworkConfigJson", fields);
}

ArgInit read_arg_init(Reader& r) {
  static const std::array<Field<ArgInit>, 2> fields{{
      {"type", P::Required, [](Reader& r, ArgInit& a) { a.type = read_string(r); }},
      {"value", P::Required, [](Reader& r, ArgInit& a) { a.value = read_string(r); }},
  }};
  return read_record(r, "ArgInit", fields);
}

InitJson read_init(Reader& r) {
  static const std::array<Field<InitJson>, 4> fields{{
      {"name", P::Required, [](Reader& r, InitJson& i) { i.name = read_string(r); }},
      {"factor", P::Optional, [](Reader& r, InitJson& i) { i.factor = read_opt_factor(r); }},
      {"args", P::Required, [](Reader& r, InitJson& i) { i.args = read_list<ArgInit>(r, read_arg_init); }},
      {"function", P::Optional, [](Reader& r, InitJson& i) { i.function = read_opt_string(r); }},
  }};
  return read_record(r, "InitJson", fields);
}

GraphFile read_graph(Reader& r) {
  // A null for "initializations" fails with "expected a sequence", while a null for "post_nodes"
  // or "network_config" means none.
  static const std::array<Field<GraphFile>, 4> fields{{
      {"initializations", P::Default,
       [](Reader& r, GraphFile& g) { g.initializations = read_list<InitJson>(r, read_init); }},
      {"nodes", P::Required, [](Reader& r, GraphFile& g) { g.nodes = read_list<NodeJson>(r, read_node); }},
      {"post_nodes", P::Optional,
       [](Reader& r, GraphFile& g) { g.post_nodes = read_opt_list<NodeJson>(r, read_node); }},
      {"network_config", P::Optional,
       [](Reader& r, GraphFile& g) { g.network_config = read_opt(r, read_network_config); }},
  }};
  return read_record(r, "GraphFile", fields);
}

}  // namespace

// Throws json::ParseError on the first fault. `finish` has to run before the result is returned,
// because read_graph stops at the end of the top-level record and does not look at what follows
// it.
GraphFile read_graph_file(std::string_view text) {
  Reader r(text);
  GraphFile g = read_graph(r);
  r.finish();
  return g;
}

// The same reading with faults returned as a value. Only json::ParseError is caught; other
// exceptions, such as std::bad_alloc, pass through to the caller.
ruvex_types::Expected<GraphFile, json::Error> parse_graph_file(std::string_view text) {
  try {
    return read_graph_file(text);
  } catch (const json::ParseError& e) {
    return ruvex_types::unexpected(e.error());
  }
}

}  // namespace ruvex_core::json_structs
