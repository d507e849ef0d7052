/*
 * Turns the initializations of a graph file into lists of values, in file order, behind two
 * placeholder objects. Each finished object enters a name index, so a later initialization can
 * take it as an argument but an earlier one cannot. A running total of values bounds what all of
 * them may hold together. The first fault ends the build and returns an error in place of the
 * objects.
 */
#include "obj_gen.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "debug.hpp"
#include "func_reg.hpp"
#include "value_parsers.hpp"

namespace ruvex_core::obj_gen {

using graph_gen::GraphError;
using ruvex_types::unexpected;

namespace {

GraphError no_init_function(const json_structs::ArgInit& a, const ruvex_types::CustomError& e) {
  return GraphError::text(fmt::format(
      "No init function for type '{}' with value '{}': {}. Create an init function to handle this type.", a.type,
      a.value, e.details));
}

}  // namespace

graph_gen::GraphResult<InitObjects> create_init_objects(const std::vector<json_structs::InitJson>& inits,
                                                        std::uint64_t workers) {
  InitObjects out;
  out.objects.push_back({CmTypes::Usize(0)});
  out.objects.push_back({CmTypes::Usize(1)});
  out.index.emplace("$index", 0);
  out.index.emplace("$workers", 1);
  // Initializations are resolved with an empty node table.
  const std::unordered_map<std::string, std::uint16_t> no_nodes;
  std::uint64_t no_ranges = 0;  // initializations read no `indexes`
  std::uint64_t total_values = 0;

  for (const auto& init : inits) {
    // The two placeholders are not counted against the limit.
    if (out.objects.size() - 2 >= graph_gen::kMaxInitializations) {
      return unexpected(GraphError::text(
          fmt::format("Too many initializations: object positions are 16-bit, at most {} initializations are allowed",
                      graph_gen::kMaxInitializations)));
    }
    debug::print_debug([&] { return fmt::format("Initializing object: {}", init.name); });
    const graph_gen::ParseContext ctx{out.objects, out.index, no_nodes, workers, no_ranges};
    const std::uint64_t count = init.factor ? init.factor->resolve(ctx) : 1;
    // Checked where the values are made, so that the file's own faults (an
    // unknown function, a bad argument) are reported first.
    const std::uint64_t room = graph_gen::kMaxInitObjectValues - total_values;
    const auto too_many = [&] {
      return GraphError::text(
          fmt::format("Initialization '{}' has factor {}: at most {} values are allowed in all initial objects",
                      init.name, count, graph_gen::kMaxInitObjectValues));
    };

    std::vector<CmTypes> values;
    if (init.function) {
      const auto fn = func_reg::lookup_function(*init.function);
      if (!fn) return unexpected(GraphError::text(fmt::format("Function '{}' not found in registry", *init.function)));
      // The count comes from the file, so the reservation is capped by the room left.
      values.reserve(std::min(count, room));
      std::vector<CmTypes> args;
      for (std::uint64_t i = 0; i < count; ++i) {
        // With room for 3 values and a factor of 5, three calls are made and the fourth pass stops
        // here; a factor of exactly 3 ends the loop first and succeeds.
        if (i == room) return unexpected(too_many());
        args.clear();
        for (const auto& a : init.args) {
          // Both placeholder names must be matched before the index lookup, which would find their
          // fixed values 1 and 0 instead of the worker count and the call number.
          if (a.value == "$workers") {
            args.push_back(CmTypes::Usize(workers));
          } else if (a.value == "$index") {
            args.push_back(CmTypes::Usize(i));
          } else if (auto it = out.index.find(a.value); it != out.index.end()) {
            const auto& obj = out.objects[it->second];
            // A factor of 0 leaves an object without values, and front() on it would be undefined.
            if (obj.empty()) {
              return unexpected(GraphError::text(
                  fmt::format("Initialization '{}' names object '{}', which holds no value", init.name, a.value)));
            }
            // Only the first value of a named object is passed on, whatever its factor.
            args.push_back(obj.front());
          } else {
            auto v = ruvex_types::string_to_cmtype(a.type, a.value);
            if (!v) return unexpected(no_init_function(a, v.error()));
            args.push_back(std::move(v).value());
          }
        }
        values.push_back((*fn)(args));
      }
    } else {
      if (init.args.empty()) {
        return unexpected(
            GraphError::text(fmt::format("Initialization '{}' has no function and no argument to take its value from",
                                         init.name)));
      }
      // Names have no special meaning here: the text is parsed by its type, even when the factor
      // is 0.
      const auto& a = init.args.front();
      auto v = ruvex_types::string_to_cmtype(a.type, a.value);
      if (!v) return unexpected(no_init_function(a, v.error()));
      // Tested before the copies are made, so an oversized factor allocates nothing.
      if (count > room) return unexpected(too_many());
      values.assign(count, v.value());
    }

    total_values += count;
    // Must precede the push_back: the size is then the position the object is about to take, 2 for
    // the first initialization. Registering this late also means that an initialization naming
    // itself reaches an earlier object of that name.
    out.index.insert_or_assign(init.name, out.objects.size());
    out.objects.push_back(std::move(values));
  }
  return out;
}

}  // namespace ruvex_core::obj_gen
