// A host program of vlt_datasource: attaches a data source to a model from a
// connection string (a SQLite file path or a "postgresql://" address), once
// opening on the data source's worker thread and once on the caller's, and
// shows what a host sees: the repository it opened, the library's progress
// records, and a refused connection string with its message identifier.
//
//   vlt-datasource-demo CONNECTION_STRING

#include <vlt_datasource/DataSource.hpp>

#include <fl/i18n/Unicode.hpp>
#include <foundation/core/except/Exception.hpp>
#include <foundation/log/DiagnosticLogger.hpp>
#include <foundation/log/RecordCapture.hpp>
#include <qm/zero/Model.hpp>

#include <iostream>

using vlt_datasource::DataSource;

namespace {

void showRecords(foundation::log::RecordCapture& records) {
  for (const auto& record : records.records())
    if (record.text.find('\n') == std::string::npos)  // the creation's stack trace is long
      std::cout << "  log [" << record.severity << "] " << record.text << '\n';
  records.clear();
}

int run(const std::u16string& connectionString) {
  foundation::log::RecordCapture records("qm::zero::vltdatasource::debug");
  foundation::log::diagnostic_logger("qm::zero::vltdatasource::debug")
      .setEnabledSeverities(foundation::log::severity::all);

  std::cout << "== an active data source, opened on its worker thread\n";
  qm::zero::Model model = qm::zero::Model::create();
  DataSource* dataSource = DataSource::create(connectionString, model, DataSource::SyncAllToModel,
                                              DataSource::SyncAllToDataSource, DataSource::Asynchronous);
  dataSource->waitForInitialSyncCompletion();  // rethrows a failure of the opening
  std::cout << "  opened " << fl::i18n::ustring_to_utf8(dataSource->getConnectionString()) << '\n';
  model->resetDataSource();  // disconnects and destroys it
  showRecords(records);

  std::cout << "== a passive data source, opened on this thread\n";
  dataSource = DataSource::createPassive(connectionString, model, DataSource::NoSyncToModel,
                                         DataSource::SyncAllToDataSource, DataSource::Synchronous);
  std::cout << "  opened " << fl::i18n::ustring_to_utf8(dataSource->getConnectionString())
            << (dataSource->isActive() ? " (active)\n" : " (passive)\n");
  model = qm::zero::Model();  // the model takes its data source along
  showRecords(records);

  std::cout << "== a connection string that names no repository\n";
  try {
    DataSource::create(u"postgres://demo:secret@localhost/models", qm::zero::Model::create(),
                       DataSource::NoSyncToModel, DataSource::NoSyncToDataSource, DataSource::Synchronous);
    return 1;
  } catch (const foundation::core::except::IMsgIDException& e) {
    std::cout << "  refused: " << e.what() << '\n';
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vlt-datasource-demo CONNECTION_STRING\n";
    return 2;
  }
  try {
    return run(fl::i18n::utf8_to_ustring(argv[1]));
  } catch (const std::exception& e) {
    std::cerr << "vlt-datasource-demo: " << e.what() << '\n';
    return 1;
  }
}
