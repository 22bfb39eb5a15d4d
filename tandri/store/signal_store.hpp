// Device as the Signal-protocol library's protocol store, bound per call.
//
// libsignal-protocol-c hands every store callback one user-data pointer fixed when its store
// context is made. To keep the call's context (its database transaction and session cache) out of
// anything shared between threads, a `SignalStore` is made for each call: it owns a library store
// context whose user data is itself, holding the device and that call's Context. Make one, run the
// library's session or group cipher on `get()`, and read `lastError()` when the library fails: the
// store error behind a failing callback, wrapped with the operation's text, is kept there.
//
// Stored bytes are the JSON form of signal_record_json.hpp; the library sees its own protobuf form.
// With a session cache in the context (Device::WithCachedSessions), session loads and stores stay
// in memory until Device::PutCachedSessions writes the changed ones in one transaction.
#pragma once

#include <string>

#include "common/error.hpp"
#include "tandri/store/device.hpp"
#include "tandri/util/context.hpp"

struct signal_protocol_store_context;

namespace tandri::store {

class SignalStore {
 public:
  SignalStore(Device& device, Context ctx);
  ~SignalStore();
  SignalStore(const SignalStore&) = delete;
  SignalStore& operator=(const SignalStore&) = delete;

  signal_protocol_store_context* get() const { return store_; }
  Device& device() const { return device_; }
  const Context& context() const { return ctx_; }

  // From now on a session the library saves is dropped (a stateless pre-key message: decrypted,
  // but no session kept); every other store operation is unchanged.
  void discardSessionWrites() { sessionless_ = true; }
  bool sessionless() const { return sessionless_; }

  // The error of the last failing callback (empty when none failed).
  const pv::Error& lastError() const { return lastError_; }
  // Used by the callbacks.
  int fail(pv::Error err);

 private:
  Device& device_;
  Context ctx_;
  signal_protocol_store_context* store_ = nullptr;
  pv::Error lastError_;
  bool sessionless_ = false;
};

// "name:device", the Signal address text of the stores.
std::string signalAddressText(const char* name, size_t nameLen, int32_t deviceID);

}  // namespace tandri::store
