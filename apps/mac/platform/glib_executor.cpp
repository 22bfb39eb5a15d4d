/*
 * Turns each job into a one-shot source on GLib's default main context. The source owns a heap
 * copy of the job, and its destroy notify frees that copy once, whether the job ran or its timer
 * was cancelled first.
 */
#include "apps/mac/platform/glib_executor.hpp"

#include <glib.h>

#include <memory>

namespace postvine::gtk {
namespace {

gboolean runOnce(gpointer data) {
  (*static_cast<Executor::Job*>(data))();
  return G_SOURCE_REMOVE;
}
void freeJob(gpointer data) { delete static_cast<Executor::Job*>(data); }

}  // namespace

GLibExecutor::GLibExecutor() = default;

void GLibExecutor::post(Job job) {
  // Always a new source, never run inline: jobs keep their posting order on the main thread too.
  GSource* src = g_idle_source_new();
  // Idle sources start at a lower priority; this puts jobs level with timers, so steady event
  // traffic does not hold them back.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, runOnce, new Job(std::move(job)), freeJob);
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

Executor::TimerId GLibExecutor::postAfter(Duration delay, Job job) {
  // Rounded up so a timer never fires early: 1.2 ms becomes 2 ms. A negative delay counts as 0.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  GSource* src = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(ms, 0)));
  g_source_set_callback(src, runOnce, new Job(std::move(job)), freeJob);
  TimerId id = g_source_attach(src, g_main_context_default());
  g_source_unref(src);
  return id;
}

void GLibExecutor::cancelTimer(TimerId id) {
  // An id whose timer has already fired is no longer found, and the call does nothing.
  if (GSource* src = g_main_context_find_source_by_id(g_main_context_default(), static_cast<guint>(id))) {
    g_source_destroy(src);
  }
}

bool GLibExecutor::isCurrent() const { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace postvine::gtk
