#!/usr/bin/env python3
"""Generates the build's part of a module: its module record and, for module files, the module
information the build computes, the export table and the import version entries."""
import argparse
import sys


def host_record(args):
    text = f'''// Generated: module record of "{args.name}" for the host build.
#include "kp/module.h"

extern "C" int init_module(void) __attribute__((weak));
extern "C" void cleanup_module(void) __attribute__((weak));

extern "C" module __this_module = {{
    .state = 0, .reserved = 0, .list_linkage = {{nullptr, nullptr}}, .name = "{args.name}",
    .init = init_module, .exit = cleanup_module}};
'''
    with open(args.out, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("host-record")
    p.add_argument("--name", required=True)
    p.add_argument("--out", required=True)
    args = parser.parse_args()
    if len(args.name) >= 56:
        sys.exit("load name too long")
    {"host-record": host_record}[args.command](args)


if __name__ == "__main__":
    main()
