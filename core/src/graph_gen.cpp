/*
 * Turns the text of a graph file into a GraphSpec. from_json reads the file within a byte limit,
 * checks that it is UTF-8 and passes it to from_json_str. That function creates the initial
 * objects first, then reads the network settings, the main nodes and the post nodes, all against
 * one shared context of objects, node ids, worker count and remaining range offsets. The order
 * matters, since each step looks up names that earlier steps defined. Faults come back as
 * GraphError values, but a Factor that names no usable number is a fatal stop.
 */
#include "graph_gen.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "debug.hpp"
#include "fatal.hpp"
#include "func_reg.hpp"
#include "logging.hpp"
#include "network.hpp"
#include "obj_gen.hpp"
#include "platform/fd_io.hpp"
#include "text_escape.hpp"
#include "value_parsers.hpp"
#include "worker_range.hpp"

namespace ruvex_core {

// ---------------------------------------------------------------------------
// Factor

std::uint64_t json_structs::Factor::resolve(const graph_gen::ParseContext& ctx) const {
  // A literal number is used as it stands; a name must lead to an initial object whose first value
  // is a number.
  if (is_number()) return number();
  const std::string& n = name();
  const auto it = ctx.init_object_index.find(n);
  if (it == ctx.init_object_index.end()) fatalf("Variable '{}' not found or does not contain a number", n);
  if (it->second == 1) return ctx.workers;  // the "$workers" placeholder
  const auto& obj = ctx.init_objects.at(it->second);
  // An empty object and a first value that is not an index both end in the same fatal stop.
  const auto v = obj.empty() ? std::nullopt : obj.front().as_index();
  if (!v) fatalf("Variable '{}' found but does not contain a valid number", n);
  return *v;
}

namespace graph_gen {

using graph::Arg;
using graph::Node;
using ruvex_types::unexpected;
namespace json = ruvex_types::json;

constexpr std::string_view kTarget = "ruvex_core::graph_gen";

// ---------------------------------------------------------------------------
// Errors

GraphError GraphError::json(json::Error e) {
  // The message is copied before e is moved from. For this kind to_string and debug_text read
  // json_, not the copied message.
  GraphError g(Kind::Json, e.message);
  g.json_ = std::move(e);
  return g;
}

std::string GraphError::to_string() const { return kind_ == Kind::Json ? json_.to_string() : message_; }

// Text and I/O faults show as a quoted message; the other two kinds use the debug form of their
// own type.
std::string GraphError::debug_text() const {
  switch (kind_) {
    case Kind::Json:
      return json_.debug();
    case Kind::Custom:
      return ruvex_types::CustomError(message_).debug_string();
    case Kind::Text:
    case Kind::Io:
      break;
  }
  return ruvex_types::quoted(message_, '"');
}

std::string debug_text(const GraphError& error) { return error.debug_text(); }

namespace {

GraphError text_error(std::string message) { return GraphError::text(std::move(message)); }

// ---------------------------------------------------------------------------
// Small text helpers

// An optional "+", then digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_plain(std::string_view s) {
  // A minus sign is refused before the signed parser sees it, because in a range it separates the
  // two ends. The empty test guards the access to s[0].
  if (!s.empty() && s[0] == '-') return std::nullopt;
  return ruvex_types::parse_i64(s);
}

// Unicode lower-casing (only "udp" is accepted; the rest is for the message):
// the C library's per-character mapping of the C.UTF-8 locale, plus the two
// mappings that are not one character to one: U+0130 becomes "i" with a
// combining dot, and a capital sigma ending a word becomes the final sigma.
locale_t utf8_ctype() {
  // Created once, on first use, and kept for the life of the process. It is null when the locale
  // is not available, which the callers check.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t lower_char(char32_t c) {
  // ASCII is mapped without the locale, so "UDP" is recognized even when the locale is missing;
  // other characters then stay as they are.
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const locale_t loc = utf8_ctype();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const locale_t loc = utf8_ctype();
  if (!loc) return false;
  const auto w = static_cast<wint_t>(c);
  // A character counts as cased when at least one of the two mappings changes it. Only the sigma
  // rule in to_lower needs this.
  return towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

std::string to_lower(std::string_view s) {
  std::vector<char32_t> cps;
  // decode_utf8 moves i forward itself, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) cps.push_back(ruvex_types::decode_utf8(s, i));
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const char32_t c = cps[k];
    if (c == 0x130) {
      out += "i\xCC\x87";  // U+0069 U+0307
    } else if (c == 0x3A3) {
      // Only the direct neighbours decide. A capital alpha followed by a capital sigma ends in
      // U+03C2, while a sigma standing alone becomes U+03C3.
      const bool after_cased = k > 0 && is_cased(cps[k - 1]);
      const bool before_cased = k + 1 < cps.size() && is_cased(cps[k + 1]);
      ruvex_types::append_utf8(out, after_cased && !before_cased ? char32_t{0x3C2} : char32_t{0x3C3});
    } else {
      ruvex_types::append_utf8(out, lower_char(c));
    }
  }
  return out;
}

// The object's first value, or nothing for an unknown name or an empty object.
struct ObjectRef {
  // True with a null first means that the name exists but gives no value; callers need the
  // difference to choose their error text.
  bool found = false;
  // Points into the context's objects, so it is valid only while they stay in place.
  const CmTypes* first = nullptr;
};

ObjectRef find_object(const ParseContext& ctx, const std::string& name) {
  const auto it = ctx.init_object_index.find(name);
  if (it == ctx.init_object_index.end()) return {};
  // A position past the end of the objects is treated like an empty object, not read.
  if (it->second >= ctx.init_objects.size() || ctx.init_objects[it->second].empty()) return {true, nullptr};
  return {true, &ctx.init_objects[it->second].front()};
}

std::optional<std::uint64_t> index_of(const ObjectRef& o) {
  // An unknown name and an empty object look the same from here on, so callers that report them
  // differently test found first.
  if (!o.first) return std::nullopt;
  return o.first->as_index();
}

constexpr __int128 kMaxOffset = std::numeric_limits<std::int64_t>::max();

// `v` is below 2^64: offsets come from signed texts or unsigned object values.
GraphError offset_too_large(__int128 v, std::string_view pred) {
  return text_error(fmt::format("Offset {} in predecessor '{}' exceeds the largest offset {}",
                                static_cast<std::uint64_t>(v), pred, std::numeric_limits<std::int64_t>::max()));
}

// The match is exact and case-sensitive: "eq" is an error.
GraphResult<graph::ConditionOp> parse_operation(const std::string& op) {
  if (op == "Eq") return graph::ConditionOp::Eq;
  if (op == "Neq") return graph::ConditionOp::Neq;
  if (op == "Gt") return graph::ConditionOp::Gt;
  if (op == "Lt") return graph::ConditionOp::Lt;
  return unexpected(text_error(fmt::format("Invalid condition operation '{}'", op)));
}

// The first bad argument ends the work with its error. On success order and count match the input,
// which keeps positions usable as argument indexes.
GraphResult<std::vector<Arg>> parse_args(const std::vector<json_structs::ArgJson>& args, const ParseContext& ctx) {
  std::vector<Arg> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    auto r = parse_arg(a, ctx);
    if (!r) return unexpected(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Arguments

GraphResult<std::vector<std::int64_t>> parse_indexes(std::string_view text, std::string_view pred,
                                                     const ParseContext& ctx) {
  // The text has one of three forms, tested in this order: a comma list, a range with a dash, a
  // single index. The comma must be tested first because a list may hold negative offsets, as in
  // "-1,0,1"; without a comma a dash always makes the text a range, even in "-1".
  std::vector<std::int64_t> out;
  if (text.find(',') != std::string_view::npos) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = text.find(',', from);
      // Without a further comma the rest of the text is taken. Each piece is trimmed, so "0, 1" is
      // accepted; the other two forms are not trimmed here.
      const std::string_view piece =
          ruvex_types::trim_unicode_space(text.substr(from, comma == std::string_view::npos ? comma : comma - from));
      // List entries must be numbers; object names are accepted only in the other two forms. A
      // list does not draw on the range budget, as its length is bounded by the text itself.
      const auto v = ruvex_types::parse_i64(piece);
      if (!v) return unexpected(text_error(fmt::format("Invalid index '{}' in predecessor '{}'", piece, pred)));
      out.push_back(*v);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    return out;
  }

  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    const std::string_view start_piece = text.substr(0, dash);
    std::string_view end_piece = text.substr(dash + 1);
    // Cuts the end piece at a second dash: "2-5-9" gives the range from 2 to 5.
    end_piece = end_piece.substr(0, end_piece.find('-'));

    // Both ends are held in 128 bits, so a start from an unsigned object value fits and adding 1
    // to the largest signed end cannot overflow.
    __int128 start;
    if (const auto v = parse_plain(start_piece)) {
      start = *v;
    } else {
      const ObjectRef o = find_object(ctx, std::string(start_piece));
      if (!o.found)
        return unexpected(text_error(fmt::format("Invalid range start '{}' in predecessor '{}'", start_piece, pred)));
      const auto n = index_of(o);
      if (!n)
        return unexpected(text_error(fmt::format("Range start '{}' is not a valid non-negative integer", start_piece)));
      start = *n;
    }
    __int128 end;  // exclusive
    if (const auto v = parse_plain(end_piece)) {
      // A literal end is inclusive, a named end is not: "0-3" gives 0, 1, 2, 3, and "0-n" gives
      // the same four offsets when n holds 4. A name can thus hold a count.
      end = static_cast<__int128>(*v) + 1;
    } else {
      const ObjectRef o = find_object(ctx, std::string(end_piece));
      if (!o.found)
        return unexpected(text_error(fmt::format("Invalid range end '{}' in predecessor '{}'", end_piece, pred)));
      const auto n = index_of(o);
      if (!n)
        return unexpected(text_error(fmt::format("Range end '{}' is not a valid non-negative integer", end_piece)));
      end = *n;
    }
    // A reversed range such as "5-2" gives no offsets and no error. dependency_count_vec then
    // treats the empty list as a wait for the whole producer.
    if (end <= start) return out;
    const __int128 count = end - start;
    // Tested before any memory is reserved, because a short text can describe an enormous range.
    if (count > static_cast<__int128>(ctx.range_offsets_left)) {
      return unexpected(text_error(
          fmt::format("Range '{}' in predecessor '{}' holds {} offsets: at most {} are allowed in all ranges together",
                      text, pred, static_cast<std::uint64_t>(count), kMaxIndexOffsets)));
    }
    // The last offset is the largest, so testing it alone covers the range. Only a named end can
    // get this high, since a literal end already fits the signed range.
    if (end - 1 > kMaxOffset) return unexpected(offset_too_large(end - 1, pred));
    // The budget belongs to the whole graph file: what this range takes is missing for later
    // ranges in other arguments and nodes.
    ctx.range_offsets_left -= static_cast<std::uint64_t>(count);
    out.reserve(static_cast<std::size_t>(count));
    for (__int128 i = start; i < end; ++i) out.push_back(static_cast<std::int64_t>(i));
    return out;
  }

  if (const auto v = parse_plain(text)) {
    out.push_back(*v);
    return out;
  }
  const ObjectRef o = find_object(ctx, std::string(text));
  if (!o.found) return unexpected(text_error(fmt::format("Invalid index '{}' in predecessor '{}'", text, pred)));
  const auto n = index_of(o);
  if (!n) return unexpected(text_error(fmt::format("Index ref '{}' is not a valid non-negative integer", text)));
  // Object values are unsigned 64-bit, so one above the signed range must be caught before the
  // cast would change it.
  if (*n > static_cast<std::uint64_t>(kMaxOffset)) return unexpected(offset_too_large(*n, pred));
  out.push_back(static_cast<std::int64_t>(*n));
  return out;
}

GraphResult<graph::ArgPredecessor> parse_predecessor(const json_structs::PredJson& p, const ParseContext& ctx) {
  // The map holds only the main nodes read so far, so naming a later node gives this error as
  // well.
  const auto it = ctx.node_ids.find(p.name);
  if (it == ctx.node_ids.end()) return unexpected(text_error(fmt::format("Unknown predecessor node '{}'", p.name)));
  auto offsets = parse_indexes(p.indexes, p.name, ctx);
  if (!offsets) return unexpected(std::move(offsets).error());
  std::optional<std::uint64_t> group_by;
  // An absent group_by stays empty, which dependency_count_vec treats differently from a value of
  // 0.
  if (p.group_by) group_by = p.group_by->resolve(ctx);
  return graph::ArgPredecessor{it->second, std::move(offsets).value(), group_by};
}

GraphResult<Arg> parse_arg(const json_structs::ArgJson& a, const ParseContext& ctx) {
  Arg out;
  if (a.condition) {
    auto op = parse_operation(a.condition->operation);
    if (!op) return unexpected(std::move(op).error());
    auto v = ruvex_types::string_to_cmtype(a.condition->value_type, a.condition->value);
    if (!v) return unexpected(GraphError::custom(std::move(v).error()));
    out.condition = graph::ArgCondition{std::move(v).value(), *op};
  }

  if (a.predecessor) {
    auto pred = parse_predecessor(*a.predecessor, ctx);
    if (!pred) return unexpected(std::move(pred).error());
    // With a predecessor the value is made from the producer's id, and the argument's own value
    // text is not used: producer 3 gives the text "3" for the declared type. The id must be read
    // before the predecessor is moved below.
    auto v = ruvex_types::string_to_cmtype(a.type, fmt::to_string(pred.value().node_id));
    if (!v) return unexpected(GraphError::custom(std::move(v).error()));
    out.predecessor = std::move(pred).value();
    out.value = std::move(v).value();
    return out;
  }

  if (!a.value) {
    // The declared type is not looked at here, so even an unknown type name passes when there is
    // no value.
    out.value = CmTypes::None();
    return out;
  }
  // A value that names an object is replaced by the object's position: a name at position 4 is
  // parsed as "4". Other text is parsed as a literal. The name wins when both readings are
  // possible.
  const auto it = ctx.init_object_index.find(*a.value);
  auto v = it != ctx.init_object_index.end() ? ruvex_types::string_to_cmtype(a.type, fmt::to_string(it->second))
                                             : ruvex_types::string_to_cmtype(a.type, *a.value);
  if (!v) return unexpected(GraphError::custom(std::move(v).error()));
  out.value = std::move(v).value();
  return out;
}

// ---------------------------------------------------------------------------
// Nodes

GraphResult<Node> parse_single_node(const json_structs::NodeJson& n, const ParseContext& ctx) {
  Node out;
  auto args = parse_args(n.args, ctx);
  if (!args) return unexpected(std::move(args).error());
  out.args = std::move(args).value();
  if (n.loop_args) {
    auto loop_args = parse_args(*n.loop_args, ctx);
    if (!loop_args) return unexpected(std::move(loop_args).error());
    out.loop_args = std::move(loop_args).value();
  }
  // An absent factor means one instance, while an explicit 0 is kept as 0.
  out.factor = n.factor ? n.factor->resolve(ctx) : 1;
  if (n.group_size) out.group_size = n.group_size->resolve(ctx);
  if (n.loop) {
    out.loop_name = n.loop->name;
    out.loop_factor = n.loop->factor ? n.loop->factor->resolve(ctx) : 1;
  }
  if (n.condition) {
    const auto& c = *n.condition;
    auto op = parse_operation(c.operation);
    if (!op) return unexpected(std::move(op).error());
    auto v = ruvex_types::string_to_cmtype(c.value_type, c.value);
    if (!v)
      return unexpected(text_error(fmt::format("Failed to parse condition value '{}': {}", c.value, v.error().details)));
    auto cargs = parse_args(c.args, ctx);
    if (!cargs) return unexpected(std::move(cargs).error());
    out.condition = graph::NodeCondition{c.function, std::move(cargs).value(), std::move(v).value(), *op};
  }
  // Only the exact words "high" and "low" count; other text gives Normal without an error.
  if (n.priority && *n.priority == "high") {
    out.priority = graph::NodePriority::High;
  } else if (n.priority && *n.priority == "low") {
    out.priority = graph::NodePriority::Low;
  } else {
    out.priority = graph::NodePriority::Normal;
  }
  if (n.use_workers) {
    auto spec = worker_range::WorkerRangeSpec::parse(*n.use_workers);
    if (!spec) {
      return unexpected(
          text_error(fmt::format("Invalid use_workers spec '{}': {}", *n.use_workers, spec.error())));
    }
    out.use_workers = std::move(spec).value();
  }
  out.name = n.name;
  out.function = n.function;
  // A placeholder: the caller sets the id, because main nodes and post nodes are numbered
  // separately.
  out.id = 0;
  return out;
}

// ---------------------------------------------------------------------------
// The reader

namespace {

GraphResult<graph::GraphNetworkConfig> parse_network_config(const json_structs::NetworkConfigJson& c,
                                                            const ParseContext& ctx) {
  const std::string socket_type = to_lower(c.socket_type);
  if (socket_type != "udp") {
    return unexpected(text_error(
        fmt::format("Unsupported socket type '{}'. Only 'udp' is currently supported.", socket_type)));
  }
  graph::GraphNetworkConfig out;
  out.num_sockets = c.num_sockets.resolve(ctx);
  out.packet_length = c.packet_length.resolve(ctx);
  out.frame_packets = c.frame_packets.resolve(ctx);
  // An address that matches an object's name is replaced by the object's first value, which must
  // then be a string. Otherwise the text itself is the address.
  if (const ObjectRef o = find_object(ctx, c.address); o.found) {
    const auto text = o.first ? o.first->as_string() : std::nullopt;
    if (!text) return unexpected(text_error("Network address must be a String type in init_objects"));
    out.address = *text;
  } else {
    out.address = c.address;
  }
  out.start_port = c.start_port.resolve(ctx);
  out.buffer_depth = c.buffer_depth;
  // A name that the registry does not hold leaves the function empty; no error is raised here.
  out.extract_packet_func = func_reg::lookup_function(c.extract_packet_func);
  out.id_function = func_reg::lookup_function(c.id_function);
  out.index_function = func_reg::lookup_function(c.index_function.function);
  // No node is registered yet at this point, so an index argument with a predecessor fails as an
  // unknown node, even for "$network".
  auto args = parse_args(c.index_function.args, ctx);
  if (!args) return unexpected(std::move(args).error());
  out.index_args = std::move(args).value();
  RVX_INFO(kTarget, "network configuration parsed",
           logging::debug("socket_type", std::string(network::debug_text(network::SocketType::Udp))),
           logging::num("num_sockets", out.num_sockets), logging::num("packet_length", out.packet_length),
           logging::num("buffer_depth", out.buffer_depth), logging::text("address", out.address),
           logging::num("start_port", out.start_port), logging::text("extract_packet_func", c.extract_packet_func));
  return out;
}

using platform::os_error_text;

// TooLarge is kept apart from Failed because the caller reports it with the byte limit and not
// with a system error.
enum class ReadEnd : std::uint8_t { Done, TooLarge, Failed };

// Reads `fd` to its end into `out`, holding at most `max_bytes`; one byte
// past the limit is read to tell a source that holds more. Buffers grow by
// exact reservations (a vector allocates what it is asked for), so none is
// ever larger than the limit. `size_hint` is the expected size, if known.
ReadEnd read_bounded(int fd, std::size_t max_bytes, std::size_t size_hint, std::vector<char>& out, int& err) {
  constexpr std::size_t kFirstBuffer = 65536;
  std::size_t used = 0;
  out.clear();
  for (;;) {
    // Also true on the first pass, when both are 0. Without a size hint the buffer grows to 65536
    // bytes, then 131072, then 262144, until the limit cuts it off.
    if (used == out.size()) {
      if (used == max_bytes) {
        char extra = 0;
        ssize_t n = 0;
        do {
          n = ::read(fd, &extra, 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          err = errno;
          return ReadEnd::Failed;
        }
        if (n > 0) return ReadEnd::TooLarge;
        break;
      }
      // size_hint + 1: the end of a file of that size is seen without growing.
      const std::size_t next = std::min(max_bytes, std::max({kFirstBuffer, 2 * used, size_hint + 1}));
      out.reserve(next);
      out.resize(next);
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // An interrupted read is no failure: the loop simply reads again at the same position.
      err = errno;
      return ReadEnd::Failed;
    }
  }
  // Drops the unused tail, since the buffer is usually larger than what was read.
  out.resize(used);
  return ReadEnd::Done;
}

}  // namespace

GraphResult<graph::GraphSpec> from_json_str(std::string_view text, std::uint64_t workers) {
  auto parsed = json_structs::parse_graph_file(text);
  if (!parsed) return unexpected(GraphError::json(std::move(parsed).error()));
  const json_structs::GraphFile& file = *parsed;

  // The objects come first because factors, offsets and values in everything below may refer to
  // them by name.
  auto objects = obj_gen::create_init_objects(file.initializations, workers);
  if (!objects) return unexpected(std::move(objects).error());
  obj_gen::InitObjects& objs = objects.value();

  graph::Graph g;
  std::unordered_map<std::string, std::uint16_t> node_ids;
  std::uint64_t range_offsets_left = kMaxIndexOffsets;
  // node_ids is still empty here and fills up as nodes are added, so each lookup sees the names
  // registered up to then.
  const ParseContext ctx{objs.objects, objs.index, node_ids, workers, range_offsets_left};

  if (file.network_config) {
    auto net = parse_network_config(*file.network_config, ctx);
    if (!net) return unexpected(std::move(net).error());
    g.set_network_config(net.value());
  } else {
    RVX_DEBUG(kTarget, "no network_config found, skipping network receiver setup");
  }

  // Added before the file's own nodes so that it gets id 0 and they can name it as a predecessor.
  // Its instances are the packets of one frame.
  if (g.network_config) {
    node_ids.emplace(std::string(graph::kNetworkNode), 0);
    Node net;
    net.id = 0;
    net.name = std::string(graph::kNetworkNode);
    net.factor = g.network_config->frame_packets;
    net.priority = graph::NodePriority::Normal;
    g.add_node(std::move(net));
  }

  for (const auto& nj : file.nodes) {
    // The id is the node's position in the graph: with a network source the first node of the file
    // gets id 1, otherwise 0.
    const std::size_t id = g.nodes.size();
    if (id >= kMaxMainNodes) {
      return unexpected(text_error(fmt::format(
          "Too many nodes: node ids are 16-bit, at most {} main nodes (counting \"$network\") are allowed",
          kMaxMainNodes)));
    }
    // Parsed before its own name is registered, so a node cannot read itself. The limit above also
    // keeps the casts to 16 bits below from wrapping.
    auto node = parse_single_node(nj, ctx);
    if (!node) return unexpected(std::move(node).error());
    // A repeated name points to the newer node from here on; arguments parsed earlier keep the id
    // of the older one.
    node_ids.insert_or_assign(nj.name, static_cast<std::uint16_t>(id));
    node.value().id = static_cast<std::uint16_t>(id);
    g.add_node(std::move(node).value());
  }

  if (file.post_nodes) {
    std::vector<Node> post;
    for (const auto& nj : *file.post_nodes) {
      if (post.size() >= kMaxPostNodes) {
        return unexpected(text_error(
            fmt::format("Too many post nodes: node ids are 16-bit, at most {} post nodes are allowed", kMaxPostNodes)));
      }
      debug::print_debug([&] { return fmt::format("Adding post-node: {}", nj.name); });
      auto node = parse_single_node(nj, ctx);
      if (!node) return unexpected(std::move(node).error());
      // Post nodes count from 0 again and their names are not registered, so their predecessors
      // are looked up among the main nodes only.
      node.value().id = static_cast<std::uint16_t>(post.size());
      post.push_back(std::move(node).value());
    }
    // An empty post node list in the file adds nothing, so the graph ends up as if the list were
    // absent.
    for (auto& n : post) g.add_post_node(std::move(n));
  }

  return graph::GraphSpec{std::move(g), std::move(objs.objects)};
}

GraphResult<graph::GraphSpec> from_json(std::string_view path, std::uint64_t workers, std::size_t max_bytes) {
  const std::string p(path);
  // The system call reads the path only up to the first NUL and could open a different file than
  // the one named.
  if (p.find('\0') != std::string::npos) {
    return unexpected(
        text_error(fmt::format("Cannot open graph file '{}': file name contained an unexpected NUL byte", p)));
  }
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  const auto cannot_open = [&](int err) {
    return unexpected(text_error(fmt::format("Cannot open graph file '{}': {}", p, os_error_text(err))));
  };
  if (fd < 0) return cannot_open(errno);
  // Closes the descriptor itself, so callers must return at once and not use it again.
  const auto too_large = [&] {
    ::close(fd);
    return unexpected(
        text_error(fmt::format("Graph file '{}' is larger than the limit of {} bytes", p, max_bytes)));
  };
  // A directory opens for reading but cannot be read: name it like a file that cannot be opened.
  struct stat st {};
  std::size_t size_hint = 0;
  // A failed fstat is not an error: the file is then read without a size hint, still under the
  // limit.
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return cannot_open(EISDIR);
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      // Refuses an oversized file before reading it. read_bounded still enforces the limit,
      // because the file may grow after this check.
      if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
      size_hint = static_cast<std::size_t>(st.st_size);
    }
  }
  // Devices, pipes and FIFOs may never end: they are read up to the limit.
  std::vector<char> text;
  int err = 0;
  switch (read_bounded(fd, max_bytes, size_hint, text, err)) {
    case ReadEnd::Done:
      break;
    case ReadEnd::TooLarge:
      return too_large();
    case ReadEnd::Failed:
      ::close(fd);
      return unexpected(GraphError::io(os_error_text(err)));
  }
  ::close(fd);
  const std::string_view view(text.data(), text.size());
  // Checked before parsing, as the helpers further on decode the text as UTF-8.
  if (!ruvex_types::is_valid_utf8(view)) return unexpected(GraphError::io("stream did not contain valid UTF-8"));
  return from_json_str(view, workers);
}

}  // namespace graph_gen
}  // namespace ruvex_core
