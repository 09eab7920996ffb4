// The compiled part of Boost.JSON, built from its sources: Debian ships the
// library for the build machine only, and as a shared library it would be
// loaded whole into the service.
#include <boost/json/src.hpp>
