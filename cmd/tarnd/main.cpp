/*
 * Hands the process arguments and the Tarnlight app to the engine's Main.
 */
#include "app.h"
#include "engine/run.h"

int main(int argc, char** argv) { tarnd::engine::Main(argc, argv, tarnd::TarnlightApp()); }
