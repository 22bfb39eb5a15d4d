// The process-wide context of the Signal-protocol library (libsignal-protocol-c): its crypto
// provider, written on OpenSSL, and its lock.
//
// Lock order: the library's lock is taken before the database's write lock. The library holds its
// lock while it calls the store callbacks, and those callbacks write to the database; so any code
// that opens a write transaction and then enters the library (decryption inside one transaction)
// takes `SignalLibraryLock` first, before it begins the transaction. The lock is recursive, so a
// holder may enter the library, which takes it again.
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
