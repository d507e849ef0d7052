/*
 * Gives each priority lane an unbounded channel of its own, so a backlog in one cannot block sends
 * to another.
 */
#include "custom_scheduler/channels.hpp"

namespace ruvex_core::custom_scheduler {

namespace {
ChannelSet::Lane make_lane() {
  auto [tx, rx] = channel::unbounded<Job>();
  return ChannelSet::Lane{std::move(tx), std::move(rx)};
}
}  // namespace

ChannelSet::ChannelSet() : high(make_lane()), normal(make_lane()), low(make_lane()) {}

}  // namespace ruvex_core::custom_scheduler
