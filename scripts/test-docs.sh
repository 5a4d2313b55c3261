#!/usr/bin/env bash
# The docs stage: what README.md, DEVELOPERS.md and docs/*.md tell a reader
# to run or open is there.
#   - every repository path they name exists (scripts/..., tests/..., dist/...,
#     man/..., docs/..., cmake/..., bench/..., src/...);
#   - every command that runs one of the tree's scripts (bash scripts/X.sh,
#     tests/vm/run.sh, ...) names an existing script, and each option it gives
#     is one the script accepts: named in its usage comment or matched by its
#     option parsing; a --mutant's name is one the script knows;
#   - every link between the pages resolves, #anchors included;
#   - the README stays short, has its sections and links every docs/ page,
#     and each docs/ page opens with whom it is for.
#
#   scripts/test-docs.sh [TREE]    the tree to read (default: this one)
#
# Ends with "docs: N passed, N failed".
set -euo pipefail


tree=${1:-$(cd "$(dirname "$0")/.." && pwd)}
if [ ! -x /usr/bin/python3 ]; then
    if ! "$(dirname "$0")/install-deps.sh" python3-minimal 2>/dev/null || [ ! -x /usr/bin/python3 ]; then
        echo "docs: skipped: /usr/bin/python3 is missing (run scripts/install-deps.sh as root)"
        exit 77
    fi
fi

exec /usr/bin/python3 - "$tree" <<'PYTHON'
import glob, os, re, sys

tree = sys.argv[1]
passed = failed = 0

def check(ok, where, what):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(f"FAIL {where}: {what}")

pages = ['README.md', 'DEVELOPERS.md'] + sorted(
    os.path.relpath(p, tree) for p in glob.glob(os.path.join(tree, 'docs', '*.md')))
pages = [p for p in pages if os.path.exists(os.path.join(tree, p))]
text = {p: open(os.path.join(tree, p), encoding='utf-8').read() for p in pages}

def exists(path):
    path = path.rstrip('/')
    if any(c in path for c in '*?['):
        return bool(glob.glob(os.path.join(tree, path)))
    return os.path.exists(os.path.join(tree, path))

def code_parts(src):
    """(line number, text) of every code span and code-block line."""
    fence = False
    for n, line in enumerate(src.split('\n'), 1):
        if line.lstrip().startswith('```'):
            fence = not fence
            continue
        if fence or line.startswith('    '):
            yield n, line
        else:
            for m in re.finditer(r'`([^`]+)`', line):
                yield n, m.group(1)

def headings(src):
    """GitHub's anchors of a page's headings, outside code blocks."""
    seen, fence = {}, False
    for line in src.split('\n'):
        if line.lstrip().startswith('```'):
            fence = not fence
        if fence:
            continue
        m = re.match(r'(#{1,6})\s+(.*?)\s*#*\s*$', line)
        if not m:
            continue
        slug = re.sub(r'[^\w\- ]', '', m.group(2).replace('`', '').lower()).replace(' ', '-')
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        yield slug if count == 0 else f'{slug}-{count}'

# Paths of the tree, named anywhere in a page. Build outputs and paths with
# placeholders (NAME, HASH, X, PID) are not the tree's.
prefixes = r'(?:\.ci|bench|cmake|dist|docs|man|scripts|src|tests)/'
path_re = re.compile(r'(?<![\w./~$-])(' + prefixes + r'[\w./*{},+-]*)')
for page, src in text.items():
    for n, line in enumerate(src.split('\n'), 1):
        for m in path_re.finditer(line):
            path = m.group(1).rstrip('.,:;)')
            if re.search(r'[A-Z]', path.replace('CMakeLists', '')) or '{' in path:
                continue
            if re.search(r'\.(so|o|a|deb|log|xml)$', path):
                continue
            check(exists(path), f'{page}:{n}', f'{path} does not exist')

# Commands that run the tree's scripts.
def case_labels(src):
    """The labels of the script's case patterns: `--smoke)`, `"" | page4k | record24)`."""
    labels = set()
    for m in re.finditer(r'^\s*\(?\s*((?:"[^"]*"|[-\w*]+)(?:\s*\|\s*(?:"[^"]*"|[-\w*]+))*)\s*\)', src, re.M):
        labels |= {l.strip().strip('"') for l in m.group(1).split('|')}
    return labels

def accepted(script):
    """Options the script accepts: from its usage comment and its option cases."""
    src = open(os.path.join(tree, script), encoding='utf-8').read()
    header = []
    for line in src.split('\n')[1:]:
        if not line.startswith('#'):
            break
        header.append(line)
    header = '\n'.join(header)
    options = set(re.findall(r'(?<![\w-])(--?[A-Za-z][\w-]*)', header))
    options |= case_labels(src)
    cmake_args = 'CMAKE_ARGS' in header or re.search(r'(?<![\w-])-D[A-Z]', header)
    return options, bool(cmake_args), src

cmd_re = re.compile(r'(?<![\w./-])((?:\.ci|scripts|tests)/[\w/.-]+\.sh)((?:\s+[^\s#|;&<>`]+)*)')
for page, src in text.items():
    for n, part in code_parts(src):
        for m in cmd_re.finditer(part):
            script, args = m.group(1), m.group(2).split()
            where = f'{page}:{n}'
            if not exists(script):
                continue        # the path check above counts a missing script
            options, cmake_args, body = accepted(script)
            for i, arg in enumerate(args):
                if not arg.startswith('-') or arg == '-':
                    continue
                name = arg.split('=', 1)[0]
                if name.startswith('-D') and cmake_args:
                    continue
                check(name in options, where, f'{script} does not accept {name}')
                if name == '--mutant' and i + 1 < len(args):
                    mutant = args[i + 1]
                    check(mutant in case_labels(body), where, f'{script} knows no mutant {mutant}')

# Links between the pages, and their anchors.
link_re = re.compile(r'\[[^\]]*\]\(([^)\s]+)\)')
for page, src in text.items():
    base = os.path.dirname(page)
    for n, line in enumerate(src.split('\n'), 1):
        for m in link_re.finditer(line):
            target = m.group(1)
            if re.match(r'[a-z]+:', target):
                continue
            path, _, anchor = target.partition('#')
            full = os.path.normpath(os.path.join(base, path)) if path else page
            where = f'{page}:{n}'
            check(exists(full), where, f'link to {target}: {full} does not exist')
            if exists(full) and anchor and full.endswith('.md'):
                target_src = open(os.path.join(tree, full), encoding='utf-8').read()
                check(anchor in set(headings(target_src)), where,
                      f'link to {target}: {full} has no heading #{anchor}')

# The README: short, its sections, the quick start's two commands, the
# troubleshooting that the commonest failures need, every docs/ page linked.
readme = text.get('README.md', '')
lines = readme.split('\n')
check(len(lines) <= 260, 'README.md', f'{len(lines)} lines, more than 260')
sections = re.findall(r'^## (.+)$', readme, re.M)
for want in ['Quick start', 'Install', 'Sending keys', 'Running as a service', 'Security',
             'Troubleshooting', 'Where the rest is']:
    check(want in sections, 'README.md', f'no section "## {want}"')

def section(name):
    m = re.search(r'^## ' + re.escape(name) + r'\n(.*?)(?=^## |\Z)', readme, re.M | re.S)
    return m.group(1) if m else ''

quick = re.findall(r'^```sh\n(.*?)^```', section('Quick start'), re.M | re.S)
commands = [l.split('#')[0].strip() for l in (quick[0] if quick else '').split('\n') if l.strip()]
check(commands == ['bash scripts/run.sh', 'bash scripts/test.sh'], 'README.md',
      f'the quick start is not exactly bash scripts/run.sh and bash scripts/test.sh: {commands}')
trouble = section('Troubleshooting')
for label, pattern in [('no /dev/uinput', r'\*\*No `/dev/uinput`'),
                       ('permission denied', r'\*\*Permission denied'),
                       ('the console types a key about 1001 times', r'\*\*The text console.*1001'),
                       ('a desktop shows nothing', r'\*\*A desktop shows nothing'),
                       ('connection refused', r'\*\*Connection refused'),
                       ('a client that keeps the connection', r'\*\*A client that keeps the connection')]:
    check(re.search(pattern, trouble) is not None, 'README.md', f'troubleshooting lacks: {label}')
for page in pages:
    if page.startswith('docs/'):
        check(f']({page}' in readme, 'README.md', f'does not link {page}')
        body = [l for l in text[page].split('\n') if l.strip()]
        opening = body[1] if len(body) > 1 and body[0].startswith('# ') else ''
        check(opening.startswith('For '), page, 'does not open with whom it is for ("For ...")')

print(f"docs: {passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
PYTHON
