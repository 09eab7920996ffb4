// The compiled parts of Boost.JSON and Boost.URL, built from their sources:
// Debian ships these libraries for the build machine only, and as shared
// libraries they would be loaded whole into the service.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
