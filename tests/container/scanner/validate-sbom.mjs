// Usage: node validate-sbom.mjs FILE...
// Validates each CycloneDX JSON SBOM against the schema of its own
// specVersion, as CycloneDX's library ships it (ajv underneath, remote
// schemas refused, so nothing is fetched). One line per file; exits 1 when
// any is invalid or unreadable.
import { readFile } from 'node:fs/promises'
import { Validation } from '@cyclonedx/cyclonedx-library'

async function problems (file) {
  const text = await readFile(file, 'utf-8')
  const bom = JSON.parse(text)
  if (bom.bomFormat !== 'CycloneDX') return [`bomFormat is ${JSON.stringify(bom.bomFormat)}`]
  // The strict schema of that version: it refuses properties the standard
  // does not define, which the lax one lets through. A version the library
  // has no schema for throws, and is reported as the file's fault.
  const errors = await new Validation.JsonStrictValidator(bom.specVersion).validate(text)
  return (errors ?? []).map(e => `${e.instancePath || '/'} ${e.message} ${JSON.stringify(e.params)}`)
}

let failed = false
for (const file of process.argv.slice(2)) {
  let found
  try {
    found = await problems(file)
  } catch (error) {
    found = [String(error)]
  }
  if (found.length === 0) {
    const { specVersion } = JSON.parse(await readFile(file, 'utf-8'))
    console.log(`${file}: valid CycloneDX ${specVersion}`)
  } else {
    failed = true
    console.log(`${file}: invalid:\n  ${found.join('\n  ')}`)
  }
}
process.exit(failed ? 1 : 0)
