#include "records/version.hpp"
