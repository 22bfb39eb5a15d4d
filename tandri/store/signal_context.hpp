// The process-wide context of the Signal-protocol library (libsignal-protocol-c): its crypto
// provider, written on OpenSSL, and its lock.
//
// Lock order: the library's lock is taken before the database's write lock, and both before the
// store's cache locks (tandri/client.hpp has the whole order). The library holds its lock while
// it calls the store callbacks, and those callbacks write to the database; so any code that opens
// a write transaction and then enters the library (decryption inside one transaction) takes
// `SignalLibraryLock` first, before it begins the transaction. A receive batch holds both while
// its event handlers run, and they take the store's cache locks; so no cache lock is ever held
// while waiting for this lock or for the write lock. The lock is recursive, so a holder may enter
// the library, which takes it again.
#pragma once

#include <mutex>

struct signal_context;
struct signal_crypto_provider;

namespace tandri::store {

// The shared context; created on first use and never destroyed. Safe to call from any thread.
signal_context* signalContext();

// The OpenSSL crypto provider that `signalContext` installs (exposed for its tests).
const signal_crypto_provider& openSSLCryptoProvider();

// The library's own recursive lock, for callers that must hold it across a database transaction.
std::recursive_mutex& signalLibraryMutex();
using SignalLibraryLock = std::unique_lock<std::recursive_mutex>;
inline SignalLibraryLock lockSignalLibrary() { return SignalLibraryLock(signalLibraryMutex()); }

}  // namespace tandri::store
