#!/usr/bin/env python3
# Flattens the JSON manifests into the tab-separated tables the test programs read, once for
# the corpus and once for variants/. Names are written as the bytes the file system holds
# (from the *_hex fields where a name has bytes of 0x80 or more).
import glob, json, os, re
here = os.path.dirname(os.path.abspath(__file__))


def raw(r, key):
    return bytes.fromhex(r[key + '_hex']) if key + '_hex' in r else r[key].encode()


def names(r):
    if 'dirents_hex' in r:
        return [bytes.fromhex(h) for h in r['dirents_hex']]
    return [n.encode() for n in r['dirents']]


def row(fields):
    return b'\t'.join(f if isinstance(f, bytes) else str(f).encode() for f in fields)


def flatten(folder):
    fs_rows, rec_rows, refused_rows = [], [], []
    for path in sorted(glob.glob(os.path.join(folder, 'manifests', '*.json'))):
        name = os.path.basename(path)[:-5]
        if name.endswith('--layout'):
            continue
        d = json.load(open(path))
        if 'kx_drive_variable' in d:
            device, image, var = d['kx_device'], d['image'], d['kx_drive_variable']
        else:
            m = re.match(r'(\S+) \((?:(\S+) )?as (KX\w+)', d['kx_device'])
            device, image, var = m.group(1), m.group(2) or d['image'], m.group(3)
        name_len = d['variant']['name_len'] if 'variant' in d else 14
        fs_rows.append(row([name, image, var, device, d['minix_version'], name_len, d['offset_bytes']]))
        for r in d['records']:
            extra = b''
            if r['type'] == 'file':
                extra = r['sha256']
            elif r['type'] == 'symlink':
                extra = raw(r, 'target')
            elif r['type'] in ('blk', 'chr'):
                extra = '%d,%d' % (r['major'], r['minor'])
            elif r['type'] == 'dir':
                extra = b'/'.join(names(r))
            rec_rows.append(row([name, raw(r, 'path'), r['type'], r['ino'], r['mode'], r['nlink'], r['uid'], r['gid'],
                                 r['size'], r['atime'], r['mtime'], r['ctime'], extra]))
        for a in d.get('overlong_name_attempts', []):
            if a['kernel_result'] == 'refused':
                refused_rows.append(row([name, a['op'], a['path']]))
    for table, rows in (('filesystems', fs_rows), ('records', rec_rows), ('refused', refused_rows)):
        if rows:
            open(os.path.join(folder, table + '.tsv'), 'wb').write(b'\n'.join(rows) + b'\n')


flatten(here)
flatten(os.path.join(here, 'variants'))
