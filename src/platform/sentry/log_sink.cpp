#include "platform/sentry/log_sink.hpp"

#include <exception>

#include "platform/sentry/client.hpp"

namespace kelvora::sentry {
namespace {

Json fields_json(const log::Record& record) {
  Json data = Json::object();
  for (const auto& field : record.fields) data[field.name] = field.value;
  return data;
}

}  // namespace

bool CrashSink::enabled(log::Level level, std::string_view) const {
  return level >= log::Level::Info;
}

namespace {

// Sets every member of `crumb`, whose storage may be a reused breadcrumb's.
void write_breadcrumb(Breadcrumb& crumb, const log::Record& record) {
  crumb.timestamp = record.time;
  crumb.type.assign("log");
  crumb.category.assign(record.target);
  crumb.level = record.level == log::Level::Warn ? Level::Warning : Level::Info;
  crumb.message.assign(record.message);
  crumb.data.resize(record.fields.size());
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    crumb.data[i].first.assign(record.fields[i].name);
    crumb.data[i].second.assign(record.fields[i].value);
  }
}

}  // namespace

Breadcrumb breadcrumb_from_record(const log::Record& record) {
  Breadcrumb crumb;
  write_breadcrumb(crumb, record);
  return crumb;
}

Event event_from_record(const log::Record& record) {
  Event event;
  event.level = Level::Error;
  event.message = std::string(record.message);
  event.logger = std::string(record.target);
  event.extra = fields_json(record);
  return event;
}

void CrashSink::record(const log::Record& record) {
  // Logging never throws at its caller; a record the client cannot take is lost for it alone.
  try {
    offer(record);
  } catch (const std::exception&) {
  }
}

void CrashSink::offer(const log::Record& record) {
  switch (record.level) {
    case log::Level::Trace:
    case log::Level::Debug:
      return;
    case log::Level::Info:
    case log::Level::Warn:
      // Without a client the breadcrumb would only be thrown away.
      if (is_enabled())
        fill_breadcrumb([&](Breadcrumb& crumb) { write_breadcrumb(crumb, record); });
      return;
    case log::Level::Error:
      capture_event(event_from_record(record));
      return;
  }
}

}  // namespace kelvora::sentry
