/*
 * Keeps idle connections in a list ordered by the time they were kept. Keep and Take both expire
 * old entries first; the front is dropped for age or room, while Take searches from the back.
 */
#include "http/IdKeptConnections.h"

#include <utility>

TIdKeptConnections::TIdKeptConnections() = default;

TIdKeptConnections::~TIdKeptConnections() = default;

void TIdKeptConnections::Expire() {
  const auto now = std::chrono::steady_clock::now();
  while (!entries_.empty() && now - entries_.front().since >= MaxIdleTime) entries_.pop_front();
}

void TIdKeptConnections::Keep(const std::string& key,
                              std::unique_ptr<TIdIdleConnection> connection) {
  Expire();
  if (MaxIdle == 0 || MaxIdleTime.count() <= 0) return;
  while (entries_.size() >= MaxIdle) entries_.pop_front();
  entries_.push_back(TEntry{key, std::chrono::steady_clock::now(), std::move(connection)});
}

std::unique_ptr<TIdIdleConnection> TIdKeptConnections::Take(
    const std::string& key, const std::function<bool(const TIdIdleConnection&)>& fits) {
  Expire();
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->key != key || !fits(*it->connection)) continue;
    std::unique_ptr<TIdIdleConnection> connection = std::move(it->connection);
    // erase needs a forward iterator, and base() points one element past its reverse iterator,
    // hence the std::next.
    entries_.erase(std::next(it).base());
    return connection;
  }
  return nullptr;
}
