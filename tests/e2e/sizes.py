"""Expected size texts, computed independently of the program.

short_size(n): the German short form (three significant digits, truncated, never
rounded; 1024 steps; decimal comma).  pair(n): "short (dotted Bytes)".
"""

UNITS = ["KB", "MB", "GB", "TB", "PB", "EB"]


def dotted(n):
    return "{:,}".format(n).replace(",", ".")


def short_size(n):
    if n < 1024:
        return "%d Bytes" % n
    unit = 0
    scale = 1024
    # A value of 1000 units or more is shown in the next unit.
    while n // scale >= 1000 and unit < len(UNITS) - 1:
        scale *= 1024
        unit += 1
    if n // scale >= 100:
        return "%d %s" % (n // scale, UNITS[unit])
    if n // scale >= 10:
        tenths = n * 10 // scale
        return "%d,%d %s" % (tenths // 10, tenths % 10, UNITS[unit])
    hundredths = n * 100 // scale
    return "%d,%02d %s" % (hundredths // 100, hundredths % 100, UNITS[unit])


def pair(n):
    return "%s (%s Bytes)" % (short_size(n), dotted(n))


def clusters(size, cluster):
    """Bytes of whole clusters that size bytes fill."""
    return -(-size // cluster) * cluster
