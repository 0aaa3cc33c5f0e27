// The dispatcher: builds the command map, looks up the command word and runs
// its handler; also the three program-level usage texts.
#pragma once

int do_main(int argc, char** argv);
