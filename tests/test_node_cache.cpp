// Graph compilation: argument templates, predecessor caches, node caches and
// their flags, totals and the fatal stops.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compile_helpers.hpp"
#include "fatal.hpp"
#include "logging.hpp"
#include "runtime/arg_cache.hpp"
#include "runtime/init.hpp"
#include "scheduler.hpp"
#include "support/fatal_stop.hpp"

using namespace compile_test;
using namespace ruvex_core::runtime;
using ruvex_types::CmTag;

namespace {

using Positions = std::vector<std::uint64_t>;

// Moves `b.spec` out of the builder, so each builder can be compiled once, and node ids or nodes
// have to be looked up before the call. Results are then read from the returned GraphCompiled,
// which holds the graph itself. The default affinity puts every node in worker group 0, so only
// tests about groups pass their own.
GraphCompiled compile(Builder& b, AffinityLookup affinity = [](const auto&) { return std::uint64_t{0}; },
                      const CompileOptions& options = {}) {
  return compile_graph(std::move(b.spec), affinity, options);
}

using ruvex_test::fatal_message;

// ---------------------------------------------------------------------------
// Argument templates

TEST(ArgCache, SkippedConditionalArgumentsCompactPositions) {
  // One argument of each kind that matters for numbering: a literal, a conditional result and a
  // reference to object 0. Object 0 marks the instance's factor slot, so it is recorded as a
  // position and its template value stays None even though the object holds a single value.
  const std::vector<Arg> args = {lit(CmTypes::I32(5)), when(res(0)), ref(0)};
  const std::vector<std::vector<CmTypes>> objs = {{CmTypes::Usize(0)}, {CmTypes::Usize(0)}};

  // Dropping the conditional argument closes the gap: the literal keeps position 0 and the factor
  // reference moves from 2 to 1. Positions therefore index the compacted template, not the node's
  // argument list.
  const ArgCacheEntry skipped = build_arg_cache(args, objs, true);
  ASSERT_EQ(skipped.template_values.size(), 2u);
  EXPECT_EQ(skipped.template_values[0], CmTypes::I32(5));
  EXPECT_TRUE(skipped.template_values[1].is(CmTag::None));
  EXPECT_EQ(skipped.factor_positions, Positions{1});
  EXPECT_TRUE(skipped.dep_positions.empty());
  EXPECT_TRUE(skipped.pred_caches.empty());

  // Kept whole, positions equal argument indexes again, and the conditional result takes part as
  // an ordinary dependency at position 1.
  const ArgCacheEntry whole = build_arg_cache(args, objs, false);
  EXPECT_EQ(whole.template_values.size(), 3u);
  EXPECT_EQ(whole.dep_positions, Positions{1});
  EXPECT_EQ(whole.factor_positions, Positions{2});
}

TEST(ArgCache, PositionKinds) {
  Builder b;
  // The builder already holds objects 0 and 1, so these two get ids 2 and 3. References to 0 and 1
  // are special: they mark factor and worker positions instead of copying a value.
  const auto one = b.object({CmTypes::I64(42)});
  const auto three = b.object({CmTypes::I32(10), CmTypes::I32(11), CmTypes::I32(12)});
  // Ten arguments, of which the conditional at index 7 is skipped. Everything before it keeps its
  // index, while `res(0)` moves from 8 to 7 and the last `ref(0)` from 9 to 8, which leaves nine
  // template values.
  const std::vector<Arg> args = {ref(one),     ref(three),          ref(1),        barrier(0),
                                 dep(0),       lit(CmTypes::None()), lit(CmTypes::Init()),
                                 when(ref(0)), res(0),               ref(0)};
  const ArgCacheEntry e = build_arg_cache(args, b.spec.init_objects, true);
  ASSERT_EQ(e.template_values.size(), 9u);
  EXPECT_EQ(e.template_values[0], CmTypes::I64(42));  // a one-value object is pre-filled
  EXPECT_TRUE(e.template_values[1].is(CmTag::None));
  // An object with several values cannot be pre-filled, because the value depends on the instance.
  // The template keeps None at position 1 and the whole list is kept in `multi_values`, whose
  // entries run parallel to `multi_value_positions`.
  EXPECT_EQ(e.multi_value_positions, Positions{1});
  ASSERT_EQ(e.multi_values.size(), 1u);
  EXPECT_EQ(e.multi_values[0], b.spec.init_objects[three]);
  // Instance 4 takes element 4 mod 3.
  EXPECT_EQ(e.multi_values[0][4 % e.multi_values[0].size()], CmTypes::I32(11));
  EXPECT_EQ(e.worker_positions, Positions{2});
  EXPECT_TRUE(e.template_values[3].is(CmTag::None));  // barrier: no value, no position
  // Results and plain dependencies share one list in argument order: the dep at 4, then the res
  // that compaction moved to 7. The barrier at 3 still occupies a template slot but is not listed
  // here.
  EXPECT_EQ(e.dep_positions, (Positions{4, 7}));
  EXPECT_TRUE(e.template_values[5].is(CmTag::None));
  EXPECT_TRUE(e.template_values[6].is(CmTag::Init));
  EXPECT_EQ(e.factor_positions, Positions{8});
}

TEST(ArgCache, SharedPayloadsAreShared) {
  Builder b;
  const auto s = b.object({CmTypes::String("payload")});
  const std::vector<Arg> args = {ref(s), lit(CmTypes::String("literal"))};
  const ArgCacheEntry e = build_arg_cache(args, b.spec.init_objects, false);
  // Two owners are expected, the init object and the template slot. A count of 1 would mean the
  // string was copied into the template. The count holds only while `e` is alive.
  EXPECT_EQ(b.spec.init_objects[s][0].shared_use_count(), 2u);
  EXPECT_EQ(args[1].value.shared_use_count(), 2u);
  EXPECT_EQ(e.template_values[0].get_string(), "payload");
}

TEST(ArgCache, BadObjectReferencesStop) {
  Builder b;
  b.object({CmTypes::I32(1)});
  // The two objects already in the builder plus four added here put the valid ids at 0 to 5. The
  // empty object gets id 3, which is in range, so it has to fail with its own message.
  const auto empty = b.object({});
  b.object({CmTypes::I32(1)});
  b.object({CmTypes::I32(1)});  // 6 objects
  EXPECT_NE(fatal_message([&] { build_arg_cache(std::vector<Arg>{ref(7)}, b.spec.init_objects, false); })
                .find("index out of range"),
            std::string::npos);
  // Id 6 equals the object count, so it is the first invalid one and catches a bounds test written
  // with `>` instead of `>=`.
  EXPECT_NE(fatal_message([&] { build_arg_cache(std::vector<Arg>{ref(6)}, b.spec.init_objects, false); })
                .find("index out of range"),
            std::string::npos);
  EXPECT_NE(fatal_message([&] { build_arg_cache(std::vector<Arg>{ref(empty)}, b.spec.init_objects, false); })
                .find("holds no value"),
            std::string::npos);
  // A skipped conditional argument is never looked at.
  EXPECT_NO_THROW(build_arg_cache(std::vector<Arg>{when(ref(99))}, b.spec.init_objects, true));
}

TEST(PredCaches, ResAndDepColumns) {
  Builder b;
  const auto p = b.node("p", 8, {}, opts().gs(4));
  // Four arguments for three columns: the conditional one is skipped, and its offset 9 lies beyond
  // the 8 instances of `p`, so it would stand out if it leaked into a cache. The final literal
  // carries a Res value directly and so has no predecessor record behind it.
  const auto c = b.node("c", 2, {dep(p, {1}), when(res(p, {9})), res(p, {0, 1}), lit(CmTypes::Res(p))},
                        opts().gs(1));
  const auto& g = b.graph();
  // Must be called with the same skip flag as `build_arg_cache`. Entry i here belongs to
  // `dep_positions[i]` there, and the two would drift apart if only one of them dropped the
  // conditional argument.
  const auto caches = fill_pred_caches(g, g.nodes[c], g.nodes[c].args, true);
  ASSERT_EQ(caches.size(), 3u);  // lines up with dep_positions
  EXPECT_EQ(build_arg_cache(g.nodes[c].args, b.spec.init_objects, true).dep_positions, (Positions{0, 1, 2}));

  // A dep passes no value on, so its offset 1, the predecessor's factor and both group sizes are
  // left unset. Only the ids and the node's own factor are filled in.
  EXPECT_TRUE(caches[0].is_dep);
  EXPECT_TRUE(caches[0].offsets.empty());
  EXPECT_EQ(caches[0].pred_factor, 0u);
  EXPECT_FALSE(caches[0].pred_group_size.has_value());
  EXPECT_FALSE(caches[0].own_group_size.has_value());
  EXPECT_EQ(caches[0].own_factor, 2u);
  EXPECT_EQ(caches[0].pred_id, p);
  EXPECT_EQ(caches[0].own_id, c);

  EXPECT_FALSE(caches[1].is_dep);
  EXPECT_EQ(caches[1].offsets, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(caches[1].pred_factor, 8u);
  EXPECT_EQ(caches[1].pred_group_size, std::optional<std::uint64_t>(4));
  EXPECT_EQ(caches[1].own_group_size, std::optional<std::uint64_t>(1));
  EXPECT_EQ(caches[1].own_factor, 2u);

  // A `Res` without a predecessor record has no offsets.
  EXPECT_TRUE(caches[2].offsets.empty());
  EXPECT_EQ(caches[2].pred_id, p);
  EXPECT_EQ(caches[2].pred_factor, 8u);

  // Kept whole, the conditional argument is there too.
  EXPECT_EQ(fill_pred_caches(g, g.nodes[c], g.nodes[c].args, false).size(), 4u);
}

TEST(PredCaches, GroupSizeZeroIsNoGrouping) {
  Builder b;
  const auto p = b.node("p", 4, {}, opts().gs(0));
  const auto c = b.node("c", 4, {res(p, {1})}, opts().gs(0));
  const auto& g = b.graph();
  const auto caches = fill_pred_caches(g, g.nodes[c], g.nodes[c].args, true);
  ASSERT_EQ(caches.size(), 1u);
  // A group size of 0 has to become an absent optional here. Code that uses the cache can then
  // treat any present size as a valid divisor.
  EXPECT_FALSE(caches[0].pred_group_size.has_value()) << "no division by a group size of 0";
  EXPECT_FALSE(caches[0].own_group_size.has_value());
}

TEST(PredCaches, ResIdCheckedAtFullWidth) {
  Builder b;
  // 65536 is 2^16, so its low 16 bits are all zero and a check made after narrowing would accept
  // node `p`. The message must name the full value.
  b.node("p", 1, {});
  // 65536 would narrow to node 0: it must still be refused.
  const auto c = b.node("c", 1, {lit(CmTypes::Res(65536))});
  const auto& g = b.graph();
  EXPECT_NE(fatal_message([&] { fill_pred_caches(g, g.nodes[c], g.nodes[c].args, true); }).find("65536"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Node caches

TEST(Compile, FunctionsAndFailureOrder) {
  {
    Builder b;
    b.node("a", 1, {});
    b.node("b", 1, {res(0)}, opts().fn("fft"));
    // Compiling moves the spec away, so every case in this test builds its own graph. The exact
    // text is compared because it has to name the missing function.
    EXPECT_EQ(fatal_message([&] { compile(b); }), "Function 'fft' not found in registry");
  }
  {
    Builder b;
    b.node("a", 1, {}, opts().cond({}, "cond_fn"));
    EXPECT_EQ(fatal_message([&] { compile(b); }), "Function 'cond_fn' not found in registry");
  }
  {
    // A bad argument of the node comes before its missing function.
    Builder b;
    b.node("a", 1, {ref(9)}, opts().fn("fft"));
    EXPECT_NE(fatal_message([&] { compile(b); }).find("index out of range"), std::string::npos);
  }
  {
    // The node's missing function comes before a bad condition argument.
    Builder b;
    // Both the function and the condition's argument are bad, so the message shows which one is
    // examined first.
    b.node("a", 1, {}, opts().fn("fft").cond({ref(9)}));
    EXPECT_EQ(fatal_message([&] { compile(b); }), "Function 'fft' not found in registry");
  }
  {
    // Then the condition's argument, then its function.
    Builder b;
    b.node("a", 1, {}, opts().cond({ref(9)}, "nope"));
    EXPECT_NE(fatal_message([&] { compile(b); }).find("index out of range"), std::string::npos);
  }
  {
    // The first failing node in id order stops compilation.
    Builder b;
    b.node("a", 1, {}, opts().fn("first"));
    b.node("b", 1, {}, opts().fn("second"));
    EXPECT_EQ(fatal_message([&] { compile(b); }), "Function 'first' not found in registry");
  }
  {
    Builder b;
    b.node("a", 1, {}, opts().cond({}));
    const GraphCompiled gc = compile(b);
    ASSERT_TRUE(gc.node_cache[0].condition.has_value());
    EXPECT_NE(gc.node_cache[0].function, nullptr);
    // A node without a function name still gets a callable default that returns None. A condition
    // without a name gets a non-null function as well, so neither pointer needs a null check
    // before the call.
    EXPECT_TRUE(gc.node_cache[0].function({}).is(CmTag::None));
    EXPECT_NE(gc.node_cache[0].condition->function, nullptr);
  }
}

TEST(Compile, NetworkNode) {
  Builder b;
  // The name `$network` is what makes the node special: its function name is ignored, where any
  // other node with an unknown one would stop compilation. It has no arguments, yet it must not
  // count as initial.
  b.node("$network", 16, {}, opts().fn("not-looked-up"));
  b.node("x", 16, {res(0)});
  // The capture has to exist before compiling, since the entries it looks for are logged while the
  // node cache is built.
  ruvex_core::logging::ScopedCapture cap("debug");
  const GraphCompiled gc = compile(b);
  const NodeCacheEntry& n = gc.node_cache[0];
  EXPECT_EQ(n.name, "$network");
  EXPECT_EQ(n.function, CmTypes::default_pointer());
  EXPECT_FALSE(n.one_to_one);
  EXPECT_FALSE(n.use_arg_template);
  EXPECT_FALSE(n.is_initial);
  EXPECT_FALSE(n.is_conditional);
  EXPECT_TRUE(n.stores_result);
  EXPECT_TRUE(n.arg_cache.template_values.empty());
  // 16 instances of the network node plus 16 of `x`. The network node adds to the total because it
  // is not initial.
  EXPECT_EQ(gc.total_tasks_per_frame, 32u);
  EXPECT_EQ(cap.find("Creating node cache entry for node 0 name $network").size(), 1u);
  EXPECT_EQ(cap.find("Creating node cache entry for node 1 name x").size(), 1u);
}

struct FlagCase {
  const char* what;
  // Each builder must create a node named exactly "n", because the search in the test has no other
  // end condition.
  std::function<void(Builder&)> build;  // the checked node is the one named "n"
  bool one_to_one;
};

TEST(Compile, OneToOneTable) {
  const FlagCase cases[] = {
      {"same factor 4, one res", [](Builder& b) { b.node("n", 4, {res(b.node("a", 4, {}))}); }, true},
      {"with a literal and a dep too",
       [](Builder& b) {
         auto a = b.node("a", 4, {});
         auto d = b.node("d", 2, {});
         // Only `a` is read as a result, so `d` with its different factor 2 does not spoil the
         // match between the factors of `a` and `n`.
         b.node("n", 4, {lit(CmTypes::I32(1)), res(a, {0}), dep(d)});
       },
       true},
      {"factor 1 on both", [](Builder& b) { b.node("n", 1, {res(b.node("a", 1, {}))}); }, false},
      {"different factors", [](Builder& b) { b.node("n", 4, {res(b.node("a", 8, {}))}); }, false},
      {"a second res",
       [](Builder& b) {
         auto a = b.node("a", 4, {});
         b.node("n", 4, {res(a), res(a)});
       },
       false},
      {"a barrier",
       [](Builder& b) {
         auto a = b.node("a", 4, {});
         b.node("n", 4, {res(a), barrier(a)});
       },
       false},
      {"conditional itself",
       [](Builder& b) {
         auto a = b.node("a", 4, {});
         // The conditional argument is a plain literal with no dependency, yet its presence alone
         // makes `n` conditional and rules the flag out.
         b.node("n", 4, {res(a), when(lit(CmTypes::I32(1)))});
       },
       false},
      {"a successor with a node condition",
       [](Builder& b) {
         auto a = b.node("a", 4, {});
         auto n = b.node("n", 4, {res(a)});
         // The condition sits on `s`, not on `n`, and `s` only waits for `n` without reading its
         // result. That is enough to clear the flag on `n`.
         b.node("s", 1, {dep(n)}, opts().cond({}));
       },
       false},
      {"res without a predecessor record", [](Builder& b) { b.node("n", 4, {lit(CmTypes::Res(0))}); }, false},
  };
  for (const auto& c : cases) {
    Builder b;
    c.build(b);
    std::size_t id = 0;
    while (b.graph().nodes[id].name != "n") ++id;
    // Comes after the search because compiling empties the builder. The id is not fixed: "n" is
    // often created after its predecessors.
    const GraphCompiled gc = compile(b);
    EXPECT_EQ(gc.node_cache[id].one_to_one, c.one_to_one) << c.what;
  }
}

TEST(Compile, StoresResultAndWorkerResolution) {
  Builder b;
  const auto p = b.node("p", 2, {});
  const auto only_dep = b.node("only_dep", 2, {});
  const auto cond_reader = b.node("cond_reader", 2, {});
  const auto far = b.node("far", 2, {});
  // The argument list only waits for `cond_reader`, while the condition reads its value. Result
  // storage therefore has to look at condition arguments as well, or the condition would find
  // nothing to read.
  b.node("s", 2, {dep(p), dep(only_dep), dep(cond_reader)}, opts().cond({res(cond_reader)}));
  // Reads `far` only through its condition: not a successor of it.
  b.node("t", 1, {dep(p)}, opts().cond({res(far, {0})}));
  const auto r = b.node("r", 2, {res(p)});
  const GraphCompiled gc = compile(b);
  EXPECT_TRUE(gc.node_cache[p].stores_result);       // read by r
  EXPECT_FALSE(gc.node_cache[only_dep].stores_result);
  EXPECT_TRUE(gc.node_cache[cond_reader].stores_result);
  EXPECT_TRUE(gc.node_cache[far].stores_result);     // the condition waits for it
  EXPECT_FALSE(gc.node_cache[r].stores_result);
  // far's successors and counts stay as the args make them.
  EXPECT_TRUE(gc.graph.successors.size() <= far || gc.graph.successors[far].empty());
  // `p` has 2 instances and `t` waits for both, giving 2. Had the condition's read of `far` been
  // counted too, the number would be higher.
  EXPECT_EQ(gc.dependency_counts[5], 2u);  // t waits for p alone

  // One successor with a node condition is enough to clear this flag, even though `r`, which also
  // follows `p`, has none.
  EXPECT_FALSE(gc.node_cache[p].worker_resolves_successors);  // s and t carry node conditions
  EXPECT_FALSE(gc.node_cache[only_dep].worker_resolves_successors);
  EXPECT_TRUE(gc.node_cache[far].worker_resolves_successors);  // no successor list entry
  EXPECT_TRUE(gc.node_cache[r].worker_resolves_successors);
}

TEST(Compile, ConditionIndexFollowsTheSetOrder) {
  Builder b;
  const auto a = b.node("A", 1, {}, opts().cond({}));
  const auto bb = b.node("B", 1, {when(lit(CmTypes::I32(1)))});
  const auto c = b.node("C", 1, {lit(CmTypes::I32(0)), when(lit(CmTypes::I32(1)))}, opts().cond({}));
  b.node("D", 1, {});
  const GraphCompiled gc = compile(b);
  const auto lists = gc.graph.get_condition_indexes();
  ASSERT_EQ(lists.size(), 2u);
  // `A` has a node condition but no conditional argument, so it adds no list and keeps index 0.
  // `D` does the same. Index 0 is also a real entry used by `B` or `C`, so it means something only
  // for nodes with conditional arguments.
  EXPECT_EQ(gc.node_cache[a].condition_index, 0u);
  EXPECT_EQ(gc.node_cache[3].condition_index, 0u);
  // The order of the lists is left open on purpose. Each node's index is instead followed back to
  // its list: `B` has its conditional argument at position 0, `C` at position 1.
  EXPECT_NE(gc.node_cache[bb].condition_index, gc.node_cache[c].condition_index);
  EXPECT_EQ(lists[gc.node_cache[bb].condition_index], (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(lists[gc.node_cache[c].condition_index], (std::vector<std::uint64_t>{1}));
}

TEST(Compile, ArgTemplatesFlag) {
  // Returns a new graph on each call, since each compilation uses one up. The nodes differ only in
  // how many offsets they read from `p` and whether as a res, a dep or a conditional res. Only the
  // plain res with three offsets loses its template.
  auto build = [] {
    Builder b;
    auto p = b.node("p", 8, {});
    b.node("three", 4, {res(p, {0, 1, 2})});
    b.node("four", 4, {res(p, {0, 1, 2, 3})});
    b.node("single", 4, {res(p, {1})});
    b.node("dep_three", 4, {dep(p, {0, 1, 2})});
    b.node("cond_three", 4, {when(res(p, {0, 1, 2}))});
    return b;
  };
  {
    Builder b = build();
    const GraphCompiled gc = compile(b);
    EXPECT_TRUE(gc.node_cache[0].use_arg_template);
    EXPECT_FALSE(gc.node_cache[1].use_arg_template);
    EXPECT_TRUE(gc.node_cache[2].use_arg_template);
    EXPECT_TRUE(gc.node_cache[3].use_arg_template);
    EXPECT_TRUE(gc.node_cache[4].use_arg_template);
    EXPECT_TRUE(gc.node_cache[5].use_arg_template);  // the skipped argument does not count
    for (const auto& e : gc.node_cache) EXPECT_FALSE(e.unchecked_wrapper);
  }
  {
    Builder b = build();
    // The affinity is spelled out only because the options follow it in the parameter list.
    const GraphCompiled gc = compile(b, [](const auto&) { return std::uint64_t{0}; }, {.disable_arg_templates = true});
    for (const auto& e : gc.node_cache) EXPECT_FALSE(e.use_arg_template);
  }
}

TEST(Compile, PriorityGroupsAndTotals) {
  // The factors 3, 5, 7 and 11 are chosen so that each total shows which nodes went into it.
  Builder b;
  const auto init = b.node("init", 3, {}, opts().prio(0));
  const auto init_cond = b.node("init_cond", 5, {}, opts().cond({}));
  const auto mid = b.node("mid", 7, {res(init)}, opts().prio(2));
  b.node("cond", 11, {res(mid), when(dep(init_cond))});
  b.spec.graph.nodes[mid].use_workers = ruvex_core::worker_range::WorkerRangeSpec::count(2);

  std::vector<bool> asked;
  // Recording inside the callback checks two things at once: it runs once per node in id order,
  // and only `mid` passes a worker spec.
  const GraphCompiled gc = compile(b, [&](const auto& spec) {
    asked.push_back(spec.has_value());
    return spec ? std::uint64_t{3} : std::uint64_t{0};
  });
  EXPECT_EQ(asked, (std::vector<bool>{false, false, true, false}));  // once per node
  EXPECT_EQ(gc.node_cache[mid].worker_group, 3u);
  EXPECT_EQ(gc.node_cache[init].worker_group, 0u);
  EXPECT_EQ(gc.node_cache[init].priority, 0u);
  EXPECT_EQ(gc.node_cache[mid].priority, 2u);
  EXPECT_EQ(gc.node_cache[3].priority, 1u);
  EXPECT_TRUE(gc.node_cache[init_cond].is_initial);
  EXPECT_TRUE(gc.node_cache[init_cond].is_conditional);
  // Conditional nodes are counted apart, initial or not: 5 for `init_cond` plus 11 for `cond` make
  // 16. Of the two unconditional nodes, only `mid` with 7 is not initial.
  EXPECT_EQ(gc.total_tasks_per_frame, 7u);           // mid only: init is initial
  EXPECT_EQ(gc.total_cond_tasks_per_frame, 16u);     // init_cond and cond
  // Each count is a sum over predecessor instances. `mid` waits for the 3 of `init`; `cond` waits
  // for 7 of `mid` plus 5 of `init_cond`, which makes 12, so a conditional dependency counts in
  // full.
  EXPECT_EQ(gc.dependency_counts, (std::vector<std::uint64_t>{0, 0, 3, 12}));
  EXPECT_EQ(gc.init_objects.size(), 2u);
  EXPECT_EQ(gc.graph.nodes.size(), 4u);
}

// The public form asks the scheduler handle for each node's group.
class SpanScheduler : public ruvex_core::scheduler::TaskScheduler {
 public:
  std::vector<std::optional<ruvex_core::scheduler::WorkerSpan>> spans;
  void spawn(std::uint8_t, ruvex_core::scheduler::BoxedTask) override {}
  void spawn_in_group(std::size_t, std::uint8_t, ruvex_core::scheduler::BoxedTask) override {}
  std::size_t affinity_group(std::optional<ruvex_core::scheduler::WorkerSpan> span) override {
    spans.push_back(span);
    // The offset of 10 keeps a group derived from a span distinct from the 0 given to nodes
    // without one.
    return span ? 10 + span->first_worker : 0;
  }
  std::size_t worker_threads() override { return 1; }
  std::size_t system_core_start() override { return 0; }
  std::size_t system_threads() override { return 1; }
  std::size_t receiver_core_start() override { return 0; }
  std::size_t receiver_threads() override { return 0; }
  void write_record(const std::string&) override {}
  std::optional<std::size_t> main_core() override { return std::nullopt; }
};

TEST(Compile, SchedulerHandleGivesWorkerGroups) {
  namespace wr = ruvex_core::worker_range;
  // The test keeps its own shared pointer so that it can read the recorded spans after the
  // compilation.
  auto ext = std::make_shared<SpanScheduler>();
  const ruvex_core::scheduler::SchedulerImpl sched(ext);
  Builder b;
  b.node("free", 1, {});
  b.node("ranged", 1, {});
  b.spec.graph.nodes[1].use_workers = wr::WorkerRangeSpec::range(wr::WorkerRange{2, 5});
  const GraphCompiled gc = ruvex_core::graph::GraphSpec::compile(std::move(b.spec), sched);
  ASSERT_EQ(ext->spans.size(), 2u);
  EXPECT_FALSE(ext->spans[0].has_value());
  ASSERT_TRUE(ext->spans[1].has_value());
  // The range 2 to 5 excludes its end, leaving workers 2, 3 and 4. The first worker is 2, so the
  // scheduler answers 10 + 2 = 12 for this node.
  EXPECT_EQ(ext->spans[1]->worker_count, 3u);
  EXPECT_EQ(gc.node_cache[0].worker_group, 0u);
  EXPECT_EQ(gc.node_cache[1].worker_group, 12u);
}

TEST(Compile, EmptyGraph) {
  Builder b;
  const GraphCompiled gc = compile(b);
  EXPECT_TRUE(gc.node_cache.empty());
  EXPECT_TRUE(gc.successor_arena.edges.empty());
  EXPECT_TRUE(gc.successor_arena.node_ranges.empty());
  EXPECT_TRUE(gc.dependency_counts.empty());
  EXPECT_EQ(gc.total_tasks_per_frame, 0u);
  EXPECT_EQ(gc.total_cond_tasks_per_frame, 0u);
}

TEST(Compile, OverflowingTaskTotalStops) {
  Builder b;
  const auto a = b.node("a", 1, {});
  // Two conditional nodes of 2^63 instances each add up to 2^64, which wraps to 0 in 64 bits.
  // Unchecked, the sum would look like a small valid total, so the addition itself has to detect
  // the overflow.
  b.node("b", std::uint64_t{1} << 63, {}, opts().cond({}));
  b.node("c", std::uint64_t{1} << 63, {}, opts().cond({}));
  b.node("d", 1, {dep(a)});
  EXPECT_NE(fatal_message([&] { compile(b); }).find("tasks per frame"), std::string::npos);
}

}  // namespace
