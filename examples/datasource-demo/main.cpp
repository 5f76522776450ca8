// A host program of vlt_datasource: attaches a data source to a model from a
// connection string (a SQLite file path or a "postgresql://" address), once
// opening on the data source's worker thread and once on the caller's, and
// shows what a host sees: the repository it opened, the library's progress
// records, changes of the model written in its transactions (read back with
// vlt alone), and a refused connection string with its message identifier.
//
//   vlt-datasource-demo CONNECTION_STRING

#include <vlt_datasource/DataSource.hpp>

#include <fl/i18n/Unicode.hpp>
#include <foundation/core/except/Exception.hpp>
#include <foundation/log/DiagnosticLogger.hpp>
#include <foundation/log/RecordCapture.hpp>
#include <qm/zero/Model.hpp>
#include <qm/zero/ModelElement.hpp>
#include <qm/zero/meta/MetaRegistry.hpp>
#include <qm/zero/meta/PackageBuilder.hpp>
#include <qm/zero/meta/StandardTypes.hpp>
#include <vlt/Object.hpp>

#include <iostream>

using vlt_datasource::DataSource;

namespace {

namespace meta = qm::zero::meta;

// demo.Shelf  books: Book [0..*] composite ordered
// demo.Book   title: String, pages: Integer
struct Library {
  meta::Class shelf, book;
  meta::Property books, title, pages;
  Library() {
    meta::PackageBuilder b(u"demo", u"http://example.com/demo", u"1.0");
    shelf = b.addClass(u"Shelf");
    book = b.addClass(u"Book");
    books = b.addProperty(shelf, u"books", book,
                          meta::PropertyOptions().bounds(0, meta::unbounded).setOrdered().setComposite());
    title = b.addProperty(book, u"title", meta::StandardTypes::stringMeta());
    pages = b.addProperty(book, u"pages", meta::StandardTypes::integerMeta());
    meta::MetaRegistry::getInstance()->registerPackage(b.build());
  }
};

// A shelf of two books, made in one transaction: the commit writes them.
qm::zero::ModelElement writeShelf(const qm::zero::Model& model, const Library& lib) {
  qm::zero::Transaction tx = model->beginTransaction();
  qm::zero::ModelElement shelf = qm::zero::ModelElement::createReflective(model, lib.shelf);
  for (const auto& [title, pages] : {std::make_pair(u"Dune", 612), std::make_pair(u"Emma", 474)}) {
    qm::zero::ModelElement book = qm::zero::ModelElement::createReflective(model, lib.book);
    book.set(lib.title, qm::zero::Value(meta::StandardTypes::stringMeta(), std::u16string(title)));
    book.set(lib.pages, qm::zero::Value(meta::StandardTypes::integerMeta(), std::int32_t(pages)));
    shelf.append(lib.books, qm::zero::Value(book));
  }
  tx.commit();
  return shelf;
}

// The shelf's books as the repository holds them, read with vlt alone.
void showStoredShelf(const std::u16string& connectionString, const qm::zero::ModelElement& shelf) {
  vlt::DataModelRepository repository;
  repository.open(fl::i18n::ustring_to_utf8(connectionString), std::string(),
                  vlt::DataModelRepository::ServiceOptions());
  const vlt::ClassRef shelfClass = repository.metamodel().findClass("demo.Shelf");
  const vlt::ClassRef bookClass = repository.metamodel().findClass("demo.Book");
  std::vector<vlt::ObjectRef> books;
  repository.defaultDataModel().findObject(shelf.getUUID(), shelfClass)
      .getPropertyValue(shelfClass.findProperty("books"), books);
  for (const vlt::ObjectRef& book : books) {
    std::u16string title;
    std::int32_t pages = 0;
    book.getPropertyValue(bookClass.findProperty("title"), title);
    book.getPropertyValue(bookClass.findProperty("pages"), pages);
    std::cout << "  stored: " << fl::i18n::ustring_to_utf8(title) << ", " << pages << " pages\n";
  }
}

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

  std::cout << "== a shelf of books written in a transaction of the model\n";
  const Library lib;
  DataSource::create(connectionString, model, DataSource::NoSyncToModel, DataSource::SyncAllToDataSource,
                     DataSource::Synchronous);
  records.clear();
  const qm::zero::ModelElement shelf = writeShelf(model, lib);
  model->resetDataSource();
  records.clear();  // the mapping of the classes and the objects written: many records
  showStoredShelf(connectionString, shelf);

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
