"""The report of a scenario tree: a fan chart per variable (quantiles of the
values across stages, weighted by the nodes' unconditional probabilities)
and per stage a table of the achieved against the target moments of each
node's children, worst node first: nodes that did not converge, then by the
largest ratio of the program's errors to their bounds, in the bounds' units."""

from __future__ import annotations

import html
import os
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from .report_html import REPORT_CSS, figure_data, number_text, target_text, fold_row, fold_switch
from .stats import corr_error, moment_misses, weighted_corr, weighted_moments

from .scenario_tree import seed_label

if TYPE_CHECKING:
    from .scenario_tree import Path_, ScenarioTree

Row = Dict[str, Any]

# Nodes listed per stage in the moments table of the text, and before the
# fold in the HTML, which lists every node.
N_LISTED_NODES = 8
FAN_QUANTILES = ((0.05, 0.95), (0.25, 0.75))
MOMENT_NAMES = ("mean", "sd", "skewness", "kurtosis")
# The program's bound for the correlations when a run gives none.
DEFAULT_CORR_BOUND = 0.001


def _weighted_quantiles(x: np.ndarray, w: np.ndarray, qs: Sequence[float]) -> np.ndarray:
    order = np.argsort(x, kind="stable")
    xs, cum = x[order], np.cumsum(w[order])
    cum /= cum[-1]
    return np.array([xs[min(int(np.searchsorted(cum, q - 1e-12)), len(xs) - 1)] for q in qs])


def _fan_charts(tree: ScenarioTree) -> str:
    """The fan charts as PNG data, drawn on a Figure of their own: pyplot's
    state (its backend, its current figure) is left as the caller has it."""
    import math

    from matplotlib.figure import Figure

    n = tree.n_vars
    cols = min(3, n)
    rows = math.ceil(n / cols)
    fig = Figure(figsize=(4.2 * cols, 3.0 * rows + 0.7))
    axes = fig.subplots(rows, cols, squeeze=False)
    fig.subplots_adjust(left=0.07, right=0.98, bottom=0.26 / rows, top=1 - 0.12 / rows, wspace=0.28, hspace=0.5)
    stages = np.arange(1, tree.n_stages + 1)
    qs = sorted({q for pair in FAN_QUANTILES for q in pair} | {0.5})
    for j in range(n):
        ax = axes[j // cols][j % cols]
        table = np.array([_weighted_quantiles(tree.values[t][:, j], tree.prob[t], qs) for t in stages])
        at = {q: table[:, i] for i, q in enumerate(qs)}
        for (lo, hi), alpha in zip(FAN_QUANTILES, (0.22, 0.4)):
            ax.fill_between(stages, at[lo], at[hi], color="#4C72B0", alpha=alpha, lw=0,
                            label=f"{lo:.0%} to {hi:.0%}")
        ax.plot(stages, at[0.5], color="#4C72B0", lw=1.8, marker="o", ms=4, label="median")
        mean = [tree.prob[t] @ tree.values[t][:, j] for t in stages]
        ax.plot(stages, mean, color="#C44E52", lw=1.2, ls="--", label="mean")
        ax.set_xticks(stages)
        ax.set_xlabel("stage", fontsize=8)
        ax.set_title(tree.names[j], fontsize=10)
        ax.tick_params(labelsize=8)
        ax.grid(alpha=0.3)
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=4, fontsize=8, frameon=False)
    for k in range(n, rows * cols):
        axes[k // cols][k % cols].axis("off")
    return figure_data(fig)


def _stage_rows(tree: ScenarioTree, stage: int) -> List[Row]:
    """Per node of ``stage`` (as a parent): its worst variable, achieved and
    target moments of that variable, the correlation error of its
    children, and how far off it is (largest moment deviation over the
    target standard deviation)."""
    corr_bound = tree.corr_bound if tree.corr_bound is not None else DEFAULT_CORR_BOUND
    rows = []
    for k in range(tree.n_nodes(stage)):
        kids = tree.children(stage, k)
        x, w = tree.values[stage + 1][kids], tree.cond_prob[stage + 1][kids]
        achieved = weighted_moments(x, w)
        target = tree.target_moments[stage][k]
        # A target no scenarios can meet (an infinite moment) does not count.
        off = np.nan_to_num(np.abs(moment_misses(achieved, target)), nan=0.0)
        j = int(np.argmax(off.max(axis=1)))
        # The largest error / bound as the program judges a run, in the
        # bounds' units: a moments margin's error in target units would
        # follow the units of its targets.
        ratio = tree.worst_ratio[stage][k]
        if np.isnan(ratio):
            # A tree saved before the ratios were kept: the errors as printed.
            margin_bound = tree.margin_bound if tree.margin_bound is not None else tree.default_margin_bound[stage][k]
            ratio = max(tree.margin_error[stage][k] / margin_bound, tree.corr_error[stage][k] / corr_bound)
        rows.append({"node": tree.node_path(stage, k), "ratio": float(ratio), "var": j, "achieved": achieved[j],
                     "target": target[j], "off": float(off.max()),
                     "corr_error": corr_error(weighted_corr(x, w), tree.target_corr[stage][k]),
                     "converged": bool(tree.converged_by_stage[stage][k])})
    rows.sort(key=lambda r: (r["converged"], -r["ratio"], -r["off"]))
    return rows


def _label(path: Path_) -> str:
    return "root" if not path else "root." + ".".join(map(str, path))


def _summary(tree: ScenarioTree) -> List[Tuple[str, str]]:
    missed = tree.not_converged()
    return [
        ("tree", f"{tree.n_nodes()} nodes, {tree.n_nodes(tree.n_stages)} leaves, {tree.n_vars} variables"),
        ("branching", ", ".join(map(str, tree.branching)) + " children per node, stage by stage"),
        ("converged", f"{tree.n_runs - len(missed)} of {tree.n_runs} node runs"
         + ("" if not missed else f" (first not: {_label(missed[0])})")),
        ("leaf probabilities", f"sum {tree.prob[-1].sum():.15g}"),
        ("seed", seed_label(tree.seed)),
    ]


def _text(tree: ScenarioTree, summary: List[Tuple[str, str]], stages: List[Tuple[int, List[Row]]]) -> str:
    out = [f"{key + ':':<22}{value}" for key, value in summary]
    width = max(5, 1 + max(len(name) for name in tree.names))
    for stage, rows in stages:
        out.append("")
        parents = "the root" if stage == 0 else f"the {len(rows)} nodes of stage {stage}, worst node first"
        out.append(f"Stage {stage + 1}: children of {parents} "
                   f"(off = largest moment deviation, in target sd for mean and sd)")
        out.append(f"{'node':<16}{'var':<{width}}{'':<9}" + "".join(f"{n:>11}" for n in MOMENT_NAMES)
                   + f"{'off':>10}{'corr err':>10}{'ratio':>9}  conv")
        for r in rows[:N_LISTED_NODES]:
            out.append(f"{_label(r['node']):<16}{tree.names[r['var']]:<{width}}{'target':<9}"
                       + "".join(f"{target_text(v):>11}" for v in r["target"]))
            out.append(f"{'':<{16 + width}}{'achieved':<9}" + "".join(f"{number_text(v):>11}" for v in r["achieved"])
                       + f"{r['off']:>10.3g}{r['corr_error']:>10.3g}{r['ratio']:>9.3g}"
                       + f"  {'yes' if r['converged'] else 'no'}")
        if len(rows) > N_LISTED_NODES:
            out.append(f"({len(rows) - N_LISTED_NODES} more nodes: every node in the HTML report)")
    return "\n".join(out) + "\n"


def _node_table(tree: ScenarioTree, stage: int, rows: List[Row]) -> str:
    """Every node of a stage: the first ``N_LISTED_NODES`` open, the others
    folded in the same table."""
    e = html.escape
    key = f"stage-{stage + 1}"
    parts = [fold_switch(key) if len(rows) > N_LISTED_NODES else "",
             "<div class='wide'><table><thead><tr><th rowspan='2'>node</th><th rowspan='2'>var</th>"]
    parts.append("".join(f"<th colspan='2'>{n}</th>" for n in MOMENT_NAMES))
    columns = ("off", "corr error", "error ratio", "converged")
    parts.append("".join(f"<th rowspan='2'>{name}</th>" for name in columns) + "</tr><tr>")
    parts.append("<th>target</th><th>achieved</th>" * 4 + "</tr></thead><tbody>")
    for k, r in enumerate(rows):
        if k == N_LISTED_NODES:
            parts.append(fold_row(key, 14, f"{len(rows) - N_LISTED_NODES} more nodes, further down the order"))
        status = "good" if r["converged"] else "bad"
        parts.append(f"<tr><td>{e(_label(r['node']))}</td><td>{e(tree.names[r['var']])}</td>")
        parts.append("".join(f"<td class='num'>{target_text(t, '&infin;')}</td><td class='num'>{number_text(a)}</td>"
                             for t, a in zip(r["target"], r["achieved"])))
        parts.append(f"<td class='num'>{r['off']:.3g}</td><td class='num'>{r['corr_error']:.3g}</td>"
                     f"<td class='num'>{r['ratio']:.3g}</td>"
                     f"<td class='{status}'>{'yes' if r['converged'] else 'no'}</td></tr>")
    parts.append("</tbody></table></div>")
    return "".join(parts)


def _html(tree: ScenarioTree, summary: List[Tuple[str, str]], stages: List[Tuple[int, List[Row]]], fans: str,
          title: str) -> str:
    e = html.escape
    parts = [f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>{e(title)}</title>",
             f"<style>{REPORT_CSS}</style></head><body>", f"<h1>{e(title)}</h1>", "<table class='summary'>"]
    for key, value in summary:
        parts.append(f"<tr><td>{e(key)}</td><td>{e(value)}</td></tr>")
    parts.append("</table><h2>Fan charts</h2>")
    parts.append("<p class='note'>Quantiles of each variable's values at every stage, weighted by the nodes' "
                 "unconditional probabilities.</p>")
    parts.append(f"<img alt='fan charts' src='data:image/png;base64,{fans}'>")
    parts.append("<h2>Moments per stage</h2><p class='note'>For each node, the moments of its children weighted by "
                 "their conditional probabilities against the node's targets, for the node's worst variable. "
                 "<i>off</i> is the largest deviation of a moment (mean and sd in units of the target sd); "
                 "<i>corr error</i> the root mean square difference of the children's correlations; <i>error ratio</i> "
                 "the larger of the program's final errors divided by its bound. Nodes that did not converge come "
                 "first, then the largest error ratio.</p>")
    for stage, rows in stages:
        parents = "the root" if stage == 0 else f"the {len(rows)} nodes of stage {stage}, worst first"
        parts.append(f"<h3>Stage {stage + 1} (children of {parents})</h3>")
        parts.append(_node_table(tree, stage, rows))
    parts.append("</body></html>\n")
    return "".join(parts)


def tree_report(tree: ScenarioTree, path: Union[None, str, "os.PathLike[str]"] = None, *,
                title: Optional[str] = None) -> str:
    """The HTML report of a ScenarioTree: without ``path`` returned as a
    string; with ``path`` written there, and its tables returned as text.
    The plots are drawn without pyplot: its backend and
    current figure stay as the caller has them."""
    summary = _summary(tree)
    stages = [(t, _stage_rows(tree, t)) for t in range(tree.n_stages)]
    fans = _fan_charts(tree)
    title = title or "qelgen scenario tree"
    page = _html(tree, summary, stages, fans, title)
    if path is None:
        return page
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)
    return _text(tree, summary, stages)
