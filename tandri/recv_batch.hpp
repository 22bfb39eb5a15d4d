// What an event handler of received messages may ask of the batch it runs in.
//
// Received message stanzas that wait together are handled inside one database transaction
// (recv_batch.cpp), and their event handlers run inside it: on the handler queue's thread, with
// the Signal library's lock and the database's write lock held. Everything a handler does there
// holds up sending and every other writer, so a handler must not wait there for the network or
// for another thread (which may itself wait for the write lock). A handler that would have to
// calls DeferFromReceiveBatch() and gives up (returns false): what the stanza did inside the batch
// is rolled back, and once the batch's transaction has committed the stanza is handled again on
// its own, outside any transaction, where the handler may wait; later stanzas come after it.
#pragma once

namespace tandri {

// Whether this thread is handling a stanza of a receive batch.
bool InReceiveBatch();
// Inside a batch: marks the stanza being handled to be handled again after the batch and gives
// true; outside one: false, and the caller goes on (it may wait).
bool DeferFromReceiveBatch();
// Whether the stanza being handled on this thread was marked by DeferFromReceiveBatch.
bool ReceiveStanzaDeferred();

}  // namespace tandri
