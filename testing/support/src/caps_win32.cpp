// Windows has no root that passes permission checks the way a POSIX superuser does: a test
// already sees what an ordinary user sees.
#include "tovi_testing/caps.hpp"

namespace tovi_testing {

AsOrdinaryUser::AsOrdinaryUser() : ok_(true) {}
AsOrdinaryUser::~AsOrdinaryUser() = default;

}  // namespace tovi_testing
