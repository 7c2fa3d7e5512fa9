#pragma once
// The log output that feeds the crash-reporting client: INFO and WARN records become
// breadcrumbs of the writing thread's scope, ERROR records error events; TRACE and DEBUG are
// ignored. It has no filter of its own and does nothing while no client is bound.

#include "platform/log/log.hpp"
#include "platform/sentry/types.hpp"

namespace kelvora::sentry {

class CrashSink : public log::Subscriber {
 public:
  bool enabled(log::Level level, std::string_view target) const override;
  void record(const log::Record& record) override;

 private:
  static void offer(const log::Record& record);
};

// The pieces of a record as the client sees them, for tests and other outputs.
Breadcrumb breadcrumb_from_record(const log::Record& record);
Event event_from_record(const log::Record& record);

}  // namespace kelvora::sentry
