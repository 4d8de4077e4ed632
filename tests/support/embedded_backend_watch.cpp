// The watch over the application's embedded backends: apart from the rest of the child reports,
// because it alone needs the application's logic, which the backend's tests do not link.
#include "support/child_reports.h"

#include "services/supabase/embedded_backend.h"

namespace tl::test {

void watchChildPrograms() {
    EmbeddedBackend::setEndWatch([](const ServiceEnd &end) { expectCleanChild(end.program, end.errorOutput, end.unclean); });
}

}  // namespace tl::test
