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
#include <utility>

namespace playvane::client {

class CurlEasy {
 public:
  CurlEasy() = default;
  static CurlEasy make() {
    CurlEasy e;
    e.h_ = curl_easy_init();
    return e;
  }
  CurlEasy(CurlEasy&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  CurlEasy& operator=(CurlEasy&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  ~CurlEasy() { reset(); }

  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  void reset() {
    if (h_) curl_easy_cleanup(h_);
    h_ = nullptr;
  }
  CURL* h_ = nullptr;
};

// Connections, DNS answers and TLS sessions shared by every easy handle of one HttpClient.
class CurlShare {
 public:
  CurlShare() = default;
  static CurlShare make() {
    CurlShare s;
    s.locks_ = std::make_unique<Locks>();
    s.h_ = curl_share_init();
    if (!s.h_) return s;
    curl_share_setopt(s.h_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(s.h_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(s.h_, CURLSHOPT_USERDATA, s.locks_.get());
    curl_share_setopt(s.h_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s.h_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s.h_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }
  CurlShare(CurlShare&& o) noexcept : h_(std::exchange(o.h_, nullptr)), locks_(std::move(o.locks_)) {}
  CurlShare& operator=(CurlShare&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
      locks_ = std::move(o.locks_);
    }
    return *this;
  }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  ~CurlShare() { reset(); }

  CURLSH* get() const { return h_; }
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
  void reset() {
    if (h_) curl_share_cleanup(h_);
    h_ = nullptr;
  }
  CURLSH* h_ = nullptr;
  std::unique_ptr<Locks> locks_;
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

class CurlUrl {
 public:
  CurlUrl() : h_(curl_url()) {}
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() {
    if (h_) curl_url_cleanup(h_);
  }
  CURLU* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  CURLU* h_;
};

}  // namespace playvane::client
