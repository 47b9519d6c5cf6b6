/*
 * Builds at least one single-threaded io_context, each kept from running out of work by a guard;
 * run then gives each its own thread.
 */
#include "http/io_pool.hpp"

namespace vorn::http {

IoPool::IoPool(unsigned size) {
  // A size of 0 still makes one context.
  for (unsigned i = 0; i < std::max(1u, size); ++i) {
    // Concurrency hint 1: one thread runs each context.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.emplace_back(contexts_.back()->get_executor());
  }
}

IoPool::~IoPool() { stop(); }

void IoPool::stop() {
  // Stopping comes before joining: the work guards would keep run from returning, and join would
  // block.
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

std::vector<boost::asio::any_io_executor> IoPool::executors() {
  std::vector<boost::asio::any_io_executor> all;
  for (auto& context : contexts_) all.push_back(context->get_executor());
  return all;
}

void IoPool::run() {
  for (auto& context : contexts_) threads_.emplace_back([io = context.get()] { io->run(); });
}

}  // namespace vorn::http
