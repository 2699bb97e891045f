"""The Deployment in deploy/kubernetes/, read as the tests need it."""
import yaml


def _holding(node, key):
    """The first mapping in node, depth first, that has key."""
    if isinstance(node, dict):
        if key in node:
            return node
        for value in node.values():
            found = _holding(value, key)
            if found is not None:
                return found
    elif isinstance(node, list):
        for value in node:
            found = _holding(value, key)
            if found is not None:
                return found
    return None


def deployment_pod(path):
    """The pod template's settings of the Deployment in the manifest at path:
    the mapping that lists its containers."""
    with open(path) as f:
        deployment = next(d for d in yaml.safe_load_all(f) if d and d.get("kind") == "Deployment")
    return _holding(deployment, "containers")
