// vlt-inspect: shows what a repository holds, without changing it.
//
// Exit codes: 0 done, 1 the repository could not be read or the object does
// not exist (a message on stderr), 2 bad usage.

#include "Inspector.hpp"

#include <vlt/Repository.hpp>

#include <fl/i18n/Unicode.hpp>

#include <boost/uuid/string_generator.hpp>

#include <exception>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

const char* const usageText =
    "usage: vlt-inspect [--object UUID] REPOSITORY\n"
    "\n"
    "Shows what a repository holds, without changing it. REPOSITORY is a\n"
    "connection string: a SQLite file path, a file: URI or a postgresql:// URI\n"
    "(postgresql://user:password@host:port/database?options=-csearch_path%3Dschema).\n"
    "The repository must exist: vlt-inspect never creates one. Messages show a\n"
    "URI without its password.\n"
    "\n"
    "Without --object it prints the repository's enumerations, then its\n"
    "packages with their classes: superclasses, the number of objects of the\n"
    "class (and with its subclasses, when that differs) and the properties the\n"
    "class declares (type, [lower..upper] bounds, flags).\n"
    "\n"
    "  --object UUID  print only the object UUID: its class, id, owner and the\n"
    "                 value of every property (collections one entry a line,\n"
    "                 references as uuid and class)\n"
    "  --help         print this text\n"
    "\n"
    "Exit codes: 0 done, 1 the repository cannot be read or the object does not\n"
    "exist, 2 bad usage.\n";

int usageError(const std::string& message) {
  std::cerr << "vlt-inspect: " << message << "\n\n" << usageText;
  return exitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::string repositoryPath;
  std::string objectText;
  bool wantObject = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << usageText;
      return 0;
    }
    if (argument == "--object") {
      if (i + 1 >= argc) return usageError("--object needs a uuid");
      objectText = argv[++i];
      wantObject = true;
    } else if (argument.rfind("--object=", 0) == 0) {
      objectText = argument.substr(9);
      wantObject = true;
    } else if (argument.size() > 1 && argument[0] == '-') {
      return usageError("unknown option " + argument);
    } else if (repositoryPath.empty()) {
      repositoryPath = argument;
    } else {
      return usageError("only one repository can be inspected at a time");
    }
  }
  if (repositoryPath.empty()) return usageError("no repository given");

  boost::uuids::uuid uuid{};
  if (wantObject) {
    try {
      uuid = boost::uuids::string_generator()(objectText);
    } catch (const std::exception&) {
      return usageError("\"" + objectText + "\" is not a uuid");
    }
  }

  try {
    // Read-only: an existing repository opens without the base metamodel
    // file, and a missing one is an error instead of a new repository.
    vlt::DataModelRepository::ServiceOptions options;
    options.readOnly = 1;
    options.createIfMissing = 0;
    vlt::DataModelRepository repository;
    repository.open(repositoryPath, std::string(), options);

    // Written to a buffer first, so that a failure half-way prints nothing
    // but the error. One read transaction: a consistent view, and far fewer
    // statements than a transaction per read.
    std::ostringstream out;
    bool found = true;
    const vlt_inspect::Inspector inspector(repository);
    repository.performDictionaryFunction([&] {
      if (wantObject) {
        found = inspector.writeObject(out, uuid);
      } else {
        inspector.writeOverview(out);
      }
    });
    if (!found) {
      std::cerr << "vlt-inspect: the repository " << fl::i18n::ustring_to_utf8(repository.filespec())
                << " has no object " << objectText << '\n';
      return exitFailure;
    }
    std::cout << out.str() << std::flush;
    return std::cout ? 0 : exitFailure;
  } catch (const std::exception& e) {
    std::cerr << "vlt-inspect: " << e.what() << '\n';
    return exitFailure;
  }
}
