"""The benchmark's figures as Markdown tables, ready for the README's performance section."""

import statistics


def median(values):
    values = list(values)
    return statistics.median(values) if values else float("nan")


def _table(header, rows, right_from=1):
    align = ["---" if i < right_from else "--:" for i in range(len(header))]
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(align) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def _seconds(value):
    return "%.3f" % value


def _ratio(value):
    return "%.2f" % value


def times_table(tree_labels, programs, runs, reference):
    """Per tree and program: the median wall, user and system seconds and the median of each
    round's ratio to REFERENCE's time in the same round. RUNS[tree][program] lists the runs,
    round by round."""
    rows = []
    for tree, tree_label in tree_labels:
        if tree not in runs:
            continue
        base = runs[tree][reference.label] if reference is not None else None
        for program in programs:
            taken = runs[tree][program.label]
            ratio = ("%.2f" % median(run.wall / ref.wall for run, ref in zip(taken, base))
                     if base else "")
            rows.append([tree_label, program.title,
                         _seconds(median(run.wall for run in taken)),
                         _seconds(median(run.user for run in taken)),
                         _seconds(median(run.system for run in taken)), ratio])
    return _table(["tree", "program", "wall s", "user s", "system s",
                   "× " + reference.title if reference else "×"], rows, right_from=2)


def calls_table(tree_labels, programs, calls, entries):
    """System calls per entry, by tree; CALLS[tree][program] is a Counter of calls."""
    header = ["program"] + [label for tree, label in tree_labels if tree in calls]
    rows = []
    for program in programs:
        row = [program.title]
        for tree, _ in tree_labels:
            if tree in calls:
                row.append("%.2f" % (sum(calls[tree][program.label].values()) / entries[tree]))
        rows.append(row)
    return _table(header, rows)


def top_calls_table(tree, programs, calls, entries, count=6):
    rows = []
    for program in programs:
        common = calls[tree][program.label].most_common(count)
        rows.append([program.title, ", ".join("%s %.2f" % (name, number / entries[tree])
                                              for name, number in common)])
    return _table(["program", "most frequent calls, per entry"], rows, right_from=2)


def memory_table(tree_labels, programs, peaks, reference):
    """Peak memory in MiB by tree; PEAKS[tree][program] in KiB (absent: not measured)."""
    trees = [(tree, label) for tree, label in tree_labels if tree in peaks]
    header = ["program"]
    for _, label in trees:
        header += [label + " MiB", "× " + reference.title]
    rows = []
    for program in programs:
        row = [program.title]
        for tree, _ in trees:
            peak = peaks[tree].get(program.label)
            base = peaks[tree].get(reference.label)
            row.append("%.1f" % (peak / 1024) if peak else "")
            row.append(_ratio(peak / base) if peak and base else "")
        rows.append(row)
    return _table(header, rows)


def terminal_table(programs, pairs):
    """PAIRS[program] lists (without terminal, in a terminal) runs, round by round."""
    rows = []
    for program in programs:
        taken = pairs[program.label]
        rows.append([program.title,
                     _seconds(median(plain.wall for plain, _ in taken)),
                     _seconds(median(tty.wall for _, tty in taken)),
                     _ratio(median(tty.wall / plain.wall for plain, tty in taken)),
                     "%d" % median(tty.terminal_bytes for _, tty in taken)])
    return _table(["program", "no terminal (setsid -w) s", "pseudo-terminal s",
                   "× no terminal", "bytes to the terminal"], rows)


def output_table(tree_labels, first, others, same):
    """SAME[(tree, program label, options)] is True when a build's output matched FIRST's."""
    rows = []
    for tree, label in tree_labels:
        for program in others:
            for options in sorted({key[2] for key in same if key[0] == tree}):
                verdict = same.get((tree, program.label, options))
                if verdict is not None:
                    rows.append([label, program.title, options,
                                 "identical" if verdict else "**differs**"])
    return _table(["tree", "program", "options", "against " + first.title], rows,
                  right_from=4)


def summary_table(tree_labels, programs, modes, reference):
    """One row per program: each mode's (warm, cold) time per tree as the median ratio to
    REFERENCE; REFERENCE's own row gives its median seconds. MODES lists (title, runs)."""
    header, columns = ["program"], []
    for mode, runs in modes:
        for tree, label in tree_labels:
            if tree in runs:
                header.append("%s, %s" % (mode, label))
                columns.append(runs[tree])
    rows = []
    for program in programs:
        row = [program.title]
        for runs in columns:
            taken, base = runs[program.label], runs[reference.label]
            if program is reference:
                row.append("%.3f s" % median(run.wall for run in taken))
            else:
                row.append("%.2f×" % median(run.wall / ref.wall for run, ref in zip(taken, base)))
        rows.append(row)
    return _table(header, rows)


def targets_table(builds, reference, tree, entries, calls=None, peaks=None, pairs=None):
    """Per build the figures with a target: system calls per entry on TREE, peak memory on the
    links tree against REFERENCE's, the terminal's cost."""
    header = ["program"]
    if calls:
        header.append("system calls per entry")
    if peaks and "links" in peaks:
        header.append("peak memory, links tree")
    if pairs:
        header.append("in a terminal")
    rows = []
    for program in builds + [reference]:
        row = [program.title]
        if calls:
            row.append("%.2f" % (sum(calls[tree][program.label].values()) / entries[tree]))
        if peaks and "links" in peaks:
            peak, base = peaks["links"][program.label], peaks["links"][reference.label]
            row.append("%.1f MiB" % (peak / 1024) if program is reference
                       else "%.1f MiB, %.2f× %s" % (peak / 1024, peak / base, reference.title))
        if pairs:
            taken = pairs.get(program.label)
            row.append(_ratio(median(tty.wall / plain.wall for plain, tty in taken)) + "×"
                       if taken else "")
        rows.append(row)
    return _table(header, rows)
