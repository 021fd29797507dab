// The page-bridge's HTTP side, on 127.0.0.1 (cpp-httplib):
//
//   POST /invoke       {"cmd", "args"}   -> the envelope {"ok": value} or {"err": text}
//   GET  /events                         -> {"events": [], "last": N} at once: where to start
//   GET  /events?after=N[&wait=MS]       -> {"events": [{"seq", "name", "payload"}], "last"},
//                                           the events numbered above N, waiting up to MS
//                                           (default 3000, at most 10000) for the first
//   POST /pick-folder  {"path": text|null} -> {}: what pick_folder answers from now on
//   GET  /opened                         -> {"opened": [addresses], "restarts": count}
//
// A malformed request answers 400 with {"error": text}.
//
// Threading: requests are served by a bounded pool (see bridge_server.cc); the server owns its
// listening thread, which the destructor stops and joins.
#pragma once

#include <memory>
#include <string>

#include "bridge_desktop.h"
#include "page_invoke.h"

namespace playvane::page_bridge {

class BridgeServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port); check port() for failure (0).
  BridgeServer(BridgeApp& app, FolderChoice& folder, PageInvoke& invoke, int port = 0);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}/"
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace playvane::page_bridge
