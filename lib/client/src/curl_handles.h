// RAII owners of libcurl handles.
//
// Threading: an easy handle, a header list and a URL handle belong to one thread at a time. The
// share handle is used by many easy handles at once; its lock callbacks serialise each kind of
// shared data with its own mutex.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>

namespace playvane::client {

// Frees a libcurl handle with the library's own clean-up function.
template <auto Free>
struct CurlFree {
  template <class T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

using CurlEasy = std::unique_ptr<CURL, CurlFree<curl_easy_cleanup>>;
using CurlUrl = std::unique_ptr<CURLU, CurlFree<curl_url_cleanup>>;

// DNS answers and TLS sessions shared by every easy handle of one HttpClient. Connections are not
// shared: libcurl does not support one connection cache used by concurrent threads, so each easy
// handle keeps its own.
class CurlShare {
 public:
  CurlShare() = default;
  static CurlShare make() {
    CurlShare s;
    s.locks_ = std::make_unique<Locks>();
    s.h_.reset(curl_share_init());
    if (!s.h_) return s;
    CURLSH* h = s.h_.get();
    curl_share_setopt(h, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(h, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(h, CURLSHOPT_USERDATA, s.locks_.get());
    curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }

  CurlShare(CurlShare&&) noexcept = default;
  CurlShare& operator=(CurlShare&& o) noexcept {
    h_.reset();  // clean up while the locks its callbacks use still exist
    locks_ = std::move(o.locks_);
    h_ = std::move(o.h_);
    return *this;
  }

  CURLSH* get() const { return h_.get(); }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  struct Locks {
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m;
  };
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Locks*>(user)->m[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Locks*>(user)->m[data].unlock();
  }
  // The handle is cleaned up before the locks its callbacks use (members go in reverse order).
  std::unique_ptr<Locks> locks_;
  std::unique_ptr<CURLSH, CurlFree<curl_share_cleanup>> h_;
};

class CurlList {
 public:
  CurlList() = default;
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  ~CurlList() {
    if (l_) curl_slist_free_all(l_);
  }
  void append(const std::string& line) {
    if (auto* n = curl_slist_append(l_, line.c_str())) l_ = n;
  }
  curl_slist* get() const { return l_; }

 private:
  curl_slist* l_ = nullptr;
};

}  // namespace playvane::client
