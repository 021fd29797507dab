// A stand-in for a game whose main thread exits while another thread runs on: /proc then shows the
// process as a zombie, yet it lives until that thread ends (here, when a signal ends the process).
#include <pthread.h>
#include <unistd.h>

namespace {

void* run_on(void*) {
  for (;;) ::pause();
}

}  // namespace

int main() {
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, run_on, nullptr) != 0) return 1;
  ::pthread_exit(nullptr);
}
