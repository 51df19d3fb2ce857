// Loaded into the headless Ardour of the tests under the name of the JACK library (libjack.so.0), ahead of the
// real one. Ardour's session loader and its auto-connect thread call the JACK server at the same moment on its one
// client, and the JACK library writes each request field by field on the client's one socket without a lock: the
// two requests interleave, the server reads nonsense and drops Ardour's client. Here every call that asks the
// server something holds one lock from its request to its reply; all else is the real library, unchanged.

#include <dlfcn.h>
#include <jack/jack.h>
#include <jack/metadata.h>
#include <jack/transport.h>

#include <chrono>
#include <mutex>

namespace {

std::recursive_timed_mutex& requests() {
  static std::recursive_timed_mutex lock;
  return lock;
}

// The JACK library refuses calls to the server from its notification thread, before touching the socket; a
// notification thread that waited here for a request whose reply waits on that very notification would hold the
// server until it timed the client out. So a wait ends after a while, and the call then goes ahead unlocked.
class Hold {
 public:
  Hold() : held_(requests().try_lock_for(std::chrono::seconds(2))) {}
  ~Hold() {
    if (held_) requests().unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  bool held_;
};

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// One function of the real library, called under the lock.
#define KESTROVA_SERIAL(ret, name, params, args)                      \
  extern "C" __attribute__((visibility("default"))) ret name params { \
    static const auto real = next<decltype(&name)>(#name);            \
    Hold hold;                                                        \
    return real args;                                                 \
  }

KESTROVA_SERIAL(int, jack_client_close, (jack_client_t * c), (c))
KESTROVA_SERIAL(int, jack_activate, (jack_client_t * c), (c))
KESTROVA_SERIAL(int, jack_deactivate, (jack_client_t * c), (c))
KESTROVA_SERIAL(int, jack_set_freewheel, (jack_client_t * c, int on), (c, on))
KESTROVA_SERIAL(int, jack_set_buffer_size, (jack_client_t * c, jack_nframes_t n), (c, n))
KESTROVA_SERIAL(jack_port_t*, jack_port_register,
                (jack_client_t * c, const char* name, const char* type, unsigned long flags, unsigned long size),
                (c, name, type, flags, size))
KESTROVA_SERIAL(int, jack_port_unregister, (jack_client_t * c, jack_port_t* p), (c, p))
KESTROVA_SERIAL(int, jack_port_rename, (jack_client_t * c, jack_port_t* p, const char* name), (c, p, name))
KESTROVA_SERIAL(int, jack_connect, (jack_client_t * c, const char* from, const char* to), (c, from, to))
KESTROVA_SERIAL(int, jack_disconnect, (jack_client_t * c, const char* from, const char* to), (c, from, to))
KESTROVA_SERIAL(int, jack_port_disconnect, (jack_client_t * c, jack_port_t* p), (c, p))
KESTROVA_SERIAL(int, jack_recompute_total_latencies, (jack_client_t * c), (c))
KESTROVA_SERIAL(int, jack_release_timebase, (jack_client_t * c), (c))
KESTROVA_SERIAL(int, jack_set_timebase_callback,
                (jack_client_t * c, int conditional, JackTimebaseCallback f, void* arg), (c, conditional, f, arg))
KESTROVA_SERIAL(int, jack_set_property,
                (jack_client_t * c, jack_uuid_t subject, const char* key, const char* value, const char* type),
                (c, subject, key, value, type))
KESTROVA_SERIAL(int, jack_remove_property, (jack_client_t * c, jack_uuid_t subject, const char* key), (c, subject, key))
KESTROVA_SERIAL(int, jack_remove_properties, (jack_client_t * c, jack_uuid_t subject), (c, subject))
KESTROVA_SERIAL(int, jack_remove_all_properties, (jack_client_t * c), (c))
