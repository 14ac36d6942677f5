// The object's name and its property tables.
#include "core/object/tqobject.h"

void TqObject::registerPropertyImpl_(TqObject* object, const TqString& name, PropertySetter setter,
                                     PropertyGetter getter, const TqString& typeName, const TqString& owner) {
    object->propertySetters_.insert_or_assign(name, std::move(setter));
    object->propertyGetters_.insert_or_assign(name, std::move(getter));
    object->propertyTypes_.insert_or_assign(name, typeName);
    object->propertyOwners_.insert_or_assign(name, owner);
}

void TqObject::setObjectName(const TqString& name) {
    setObjectNameImpl_(name);
}

void TqObject::setObjectNameImpl_(const TqString& name) {
    if (name == objectName_)
        return;
    if (&name != &objectName_)
        objectName_ = name;
    // The hook may rename the object again; the signal announces the name this call set.
    const TqString changed = objectName_;
    on_ObjectName_changed(changed);
    ObjectNameChanged(changed);
}

void TqObject::on_ObjectName_changed(const TqString&) {}
