#pragma once
// The database handle the statement tasks use: created anew at every configuration read and
// replaced whole; a statement uses the handle that is current when it runs.
#include <memory>
#include <mutex>

#include "activecalls/cdr/cdr_database.hpp"

namespace quodex::configs {
struct CdrDbSettings;
}

namespace quodex::cdr {

class CdrHandle {
  public:
    void Replace(const configs::CdrDbSettings& settings);
    void Replace(CdrConnectSettings settings);
    // No CDR database: the statements of finished calls are not run at all.
    void Clear();
    // Null before the first configuration read and after Clear.
    std::shared_ptr<CdrDatabase> Current() const;

  private:
    mutable std::mutex mu_;
    std::shared_ptr<CdrDatabase> current_;
};

}  // namespace quodex::cdr
