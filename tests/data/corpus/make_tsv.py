#!/usr/bin/env python3
# Flattens the JSON manifests into the tab-separated tables the test programs read.
import glob, json, os, re
here = os.path.dirname(os.path.abspath(__file__))
fs_rows, rec_rows = [], []
for path in sorted(glob.glob(os.path.join(here, 'manifests', '*.json'))):
    name = os.path.basename(path)[:-5]
    if name.endswith('--layout'):
        continue
    d = json.load(open(path))
    m = re.match(r'(\S+) \((?:(\S+) )?as (KX\w+)', d['kx_device'])
    device, image, var = m.group(1), m.group(2) or d['image'], m.group(3)
    sb = d['superblock']
    fs_rows.append('\t'.join([name, image, var, device, str(d['minix_version'])]))
    for r in d['records']:
        extra = ''
        if r['type'] == 'file':
            extra = r['sha256']
        elif r['type'] == 'symlink':
            extra = r['target']
        elif r['type'] in ('blk', 'chr'):
            extra = '%d,%d' % (r['major'], r['minor'])
        elif r['type'] == 'dir':
            extra = '/'.join(r['dirents'])
        rec_rows.append('\t'.join(str(x) for x in [name, r['path'], r['type'], r['ino'], r['mode'], r['nlink'],
                                                   r['uid'], r['gid'], r['size'], r['atime'], r['mtime'],
                                                   r['ctime'], extra]))
open(os.path.join(here, 'filesystems.tsv'), 'w').write('\n'.join(fs_rows) + '\n')
open(os.path.join(here, 'records.tsv'), 'w').write('\n'.join(rec_rows) + '\n')
