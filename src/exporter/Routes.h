#pragma once
#include <string>

#include "route/Route.h"

namespace q58::exporter {

// A route as a GPX 1.1 track: one track segment per line of the route, each point with
// its latitude and longitude attributes, its UTC time and, in Garmin's track point
// extension, its speed (m/s) and course. name becomes the track's name.
std::string gpxDocument(const route::Route& route, const std::string& name);

// A route as a KML document: a LineString per line, a Point for a line of one position
// (a MultiGeometry when there are several), coordinates in KML's longitude,latitude order.
std::string kmlDocument(const route::Route& route, const std::string& name);

// The points of a route whose time from the recording's start lies in [from, to).
route::Route routeBetween(const route::Route& route, double from, double to);

}  // namespace q58::exporter
