"""Command line: ``python3 -m qelgen check [DIR]``, ``python3 -m qelgen report [DIR]`` and
``python3 -m qelgen tree DIR --branching 20,10,5``."""

import argparse
import os
import sys

from . import checks, files
from .stats import MOMENT_TOLERANCE


def _check(args):
    report = checks.check_directory(args.dir, args.scenarios, min_eigenvalue=args.min_eigenvalue)
    sys.stdout.write(report.text())
    if args.repair:
        if report.nearest is None:
            print(f"no repaired matrix to write to {args.repair}: the correlation matrix could not be analysed",
                  file=sys.stderr)
            return 1
        report.write_repair(args.repair)
        print(f"nearest correlation matrix written to {args.repair}")
    return 0 if report.feasible else 1


def _report(args):
    from .report_html import report

    try:
        text = report(args.dir, args.output, scenarios_file=args.scenarios_file,
                      probabilities_file=args.probabilities, data_file=args.data,
                      margin_bound=args.margin_error, corr_bound=args.corr_error,
                      moment_tolerance=args.moment_tolerance)
    except (files.FormatError, ValueError) as e:
        print(f"qelgen report: {e}", file=sys.stderr)
        return 1
    sys.stdout.write(text)
    print(f"\nreport written to {os.path.abspath(args.output)}")
    return 0


def _tree(args):
    from .scenario_tree import tree_command

    return tree_command(args)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m qelgen",
                                     description="Checks, reports and scenario trees for qelgen runs.")
    commands = parser.add_subparsers(dest="command", required=True)

    check = commands.add_parser("check", help="check the target files of a directory before a run",
                                description="Checks tg_corrs.txt and tg_margins.txt of DIR. Exit status 0 when "
                                "the targets are feasible, 1 when not.")
    check.add_argument("dir", nargs="?", default=".", metavar="DIR", help="directory of the target files (default .)")
    check.add_argument("--scenarios", type=int, metavar="N", help="number of equally likely scenarios of the run")
    check.add_argument("--repair", metavar="FILE", help="write the nearest correlation matrix to FILE "
                       "(in the layout of tg_corrs.txt)")
    check.add_argument("--min-eigenvalue", type=float, default=checks.EIGENVALUE_FLOOR, metavar="FLOOR",
                       help="eigenvalue floor: smaller eigenvalues make the matrix nearly singular (a warning), and "
                       "the repaired matrix has its eigenvalues at least about FLOOR "
                       f"(default {checks.EIGENVALUE_FLOOR:g})")
    check.set_defaults(run=_check)

    rep = commands.add_parser("report", help="write an HTML report of a run and print its tables",
                              description="Reads the target files, the output file and optional probabilities "
                              "of DIR and writes a self-contained HTML report.")
    rep.add_argument("dir", nargs="?", default=".", metavar="DIR", help="directory of the run (default .)")
    rep.add_argument("-o", "--output", default="report.html", metavar="FILE", help="HTML file (default report.html)")
    rep.add_argument("--scenarios-file", default=files.OUTPUT_FILE, metavar="FILE",
                     help=f"the run's output file in DIR (default {files.OUTPUT_FILE})")
    rep.add_argument("-p", "--probabilities", metavar="FILE", help="the run's probabilities file in DIR")
    rep.add_argument("-d", "--data", metavar="FILE", help="the historical data file in DIR of a replication run")
    rep.add_argument("-m", "--margin-error", type=float, metavar="BOUND", help="the run's margin error bound")
    rep.add_argument("-c", "--corr-error", type=float, metavar="BOUND", help="the run's correlation error bound")
    rep.add_argument("--moment-tolerance", type=float, default=MOMENT_TOLERANCE, metavar="T",
                     help="mark moments off their target by more than T: the mean and sd in units of the target "
                     f"sd, skewness and kurtosis absolute (default {MOMENT_TOLERANCE:g})")
    rep.set_defaults(run=_report)

    tree = commands.add_parser("tree", help="build a scenario tree with the fixed targets of a directory",
                               description="Builds a scenario tree whose every node has the targets of "
                               "tg_margins.txt and tg_corrs.txt of DIR, and writes its nodes as CSV.")
    tree.add_argument("dir", metavar="DIR", help="directory of the target files")
    tree.add_argument("--branching", required=True, metavar="B1,B2,...", help="children per node at each stage")
    tree.add_argument("-o", "--output", default="tree.csv", metavar="FILE", help="CSV file (default tree.csv)")
    tree.add_argument("--npz", metavar="FILE", help="also save the whole tree (npz)")
    tree.add_argument("--report", metavar="FILE", help="also write the tree report (HTML)")
    tree.add_argument("-r", "--seed", type=int, metavar="SEED", help="root seed (default: a random one, printed)")
    tree.add_argument("-t", "--trials", type=int, default=10, metavar="N", help="trials per node (default 10)")
    tree.add_argument("-i", "--iterations", type=int, default=20, metavar="N",
                      help="iterations per trial (default 20)")
    tree.add_argument("-m", "--margin-error", type=float, metavar="BOUND", help="margin error bound")
    tree.add_argument("-c", "--corr-error", type=float, metavar="BOUND", help="correlation error bound")
    tree.add_argument("-j", "--jobs", type=int, default=1, metavar="N", help="nodes run at once (default 1)")
    tree.add_argument("--require-convergence", action="store_true",
                      help="fail when a node does not meet the bounds")
    tree.add_argument("--names", metavar="N1,N2,...", help="names of the variables, in the order of tg_margins.txt "
                      "(default x1, x2, ...): the CSV's column heads")
    tree.add_argument("--threads", type=int, metavar="N",
                      help="threads of every node's run (default: the cores, shared among the --jobs nodes at once)")
    tree.add_argument("--polish", action=argparse.BooleanOptionalAction, default=True,
                      help="fit the children of nodes whose run ends outside the bounds to their targets (default: "
                      "on)")
    tree.set_defaults(run=_tree)

    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
