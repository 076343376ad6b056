# A Claude Code project folder of many transcripts, as a busy project's is:
# a /clear pair Claude Code wrote (tests/fixtures/claude_code/chain) and
# one-turn sessions made from the lines of a one-turn session it wrote
# (tests/fixtures/claude_code/clear), each with its own id, prompt and times,
# a minute apart and after the pair. Each file gets the time of its last
# record, so that a copy kept with its times lists as the original.
import os, shutil

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures", "claude_code")
PAIR = ("70c1101c-d1fc-4b54-b597-57dd65bc1573", "e973a1ee-d919-4150-acc6-c44730a7cc28")
SOURCE = "07227214-b700-4479-9537-194f9e16158b"


def one_turn(n):
    """Session n: its id and its text."""
    with open(os.path.join(FIXTURES, "clear", "projects", "-work-app", SOURCE + ".jsonl"), encoding="utf-8") as f:
        text = f.read()
    sid = "5e55%04d-0000-4000-8000-%012d" % (n, n)
    day, minute = divmod(n, 24 * 60)
    at = "2026-12-%02dT%02d:%02d" % (17 + day, minute // 60, minute % 60)
    text = text.replace(SOURCE, sid).replace("2026-12-15T16:59", at).replace("first words alpha", "first words alpha %d" % n)
    return sid, text, 1797000000 + n * 60


def write_project(folder, count):
    """The pair and count - 2 one-turn sessions in `folder`; the pair's ids."""
    os.makedirs(folder, exist_ok=True)
    for sid in PAIR:
        shutil.copy2(os.path.join(FIXTURES, "chain", "projects", "-work-app", sid + ".jsonl"), folder)
    for i, sid in enumerate(PAIR):
        os.utime(os.path.join(folder, sid + ".jsonl"), (1796000000 + i * 60, 1796000000 + i * 60))
    for n in range(count - 2):
        sid, text, t = one_turn(n)
        path = os.path.join(folder, sid + ".jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.utime(path, (t, t))
    return PAIR
